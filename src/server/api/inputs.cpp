/*
 * Turns the path, query, form, file and body inputs of one request into typed values in the call,
 * and gathers an error record for each input that does not fit. convert_inputs walks the route's
 * parameters three times; convert_text serves path, query and form texts, and check_field also
 * uses it for numbers and booleans sent as JSON strings. All steps append to one shared error
 * list. An input that fails is left unset in the call, so the returned list must be found empty
 * before the call's inputs are relied on. A body that cannot be read at all leaves by a BadRequest
 * exception instead.
 */
#include "server/api/inputs.hpp"

#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// Length of the Unicode white-space character (Rust's definition, which the validation library
// trims by) at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which matches no pattern below, so a character cut off at the
  // end of the text counts as no space.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085 and U+00A0.
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim_spaces(std::string_view s) {
  size_t n;
  while (!s.empty() && (n = space_at(s, 0)) > 0) s.remove_prefix(n);
  // Trailing: step back over whole characters.
  for (;;) {
    bool trimmed = false;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The space must fill the suffix exactly. For "a b" the two-byte suffix starts with a space,
      // but space_at gives 1, not 2, and nothing is cut. For "7" followed by c2 a0, length 1 sees
      // a lone a0 and gives 0, then length 2 matches and both bytes go.
      if (space_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, starting at s[i]; appends the digits to `out`.
bool scan_digits(std::string_view s, size_t& i, std::string& out) {
  // On failure neither `i` nor `out` has changed, which lets parse_number_input try for a fraction
  // after finding no whole part.
  if (i >= s.size() || !is_digit(s[i])) return false;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // Only an underscore with a digit after it is skipped: "1_000" yields "1000", while "1__0"
      // stops at the first underscore and the caller refuses the rest.
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// `input` repeats what was sent. A missing parameter has null there, a missing member of a record
// the whole body.
Json error_record(const char* type, Json loc, const char* msg, Json input) {
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = std::move(input);
  return e;
}

// Form fields, files and JSON bodies all count as "body".
const char* source_name(Source source) {
  switch (source) {
    case Source::Path: return "path";
    case Source::Query: return "query";
    default: return "body";
  }
}

constexpr const char* kIntMsg = "Input should be a valid integer, unable to parse string as an integer";
constexpr const char* kNumberMsg = "Input should be a valid number, unable to parse string as a number";
constexpr const char* kBoolMsg = "Input should be a valid boolean, unable to interpret input";

// Converts one text input; appends an error and returns nothing when it does not convert.
std::optional<InputValue> convert_text(const std::string& text, Kind kind, const Json& loc, Json& errors) {
  switch (kind) {
    // Nothing is parsed for these kinds: a list or an object that arrives as text is kept as that
    // text.
    case Kind::Text:
    case Kind::List:
    case Kind::Object: return InputValue{text};
    case Kind::Integer:
      if (auto v = parse_integer_input(text)) return InputValue{*v};
      errors.push_back(error_record("int_parsing", loc, kIntMsg, text));
      return std::nullopt;
    case Kind::Number:
      if (auto v = parse_number_input(text)) return InputValue{*v};
      errors.push_back(error_record("float_parsing", loc, kNumberMsg, text));
      return std::nullopt;
    case Kind::Boolean:
      if (auto v = parse_boolean_input(text)) return InputValue{*v};
      errors.push_back(error_record("bool_parsing", loc, kBoolMsg, text));
      return std::nullopt;
  }
  return std::nullopt;
}

// The integer test must come before is_number, which accepts integers too; a default of 5 would
// otherwise become 5.0. A default that is null, a list or an object ends as monostate.
InputValue default_input(const Param& p) {
  const Json& d = p.default_value;
  if (d.is_string()) return d.get<std::string>();
  if (d.is_boolean()) return d.get<bool>();
  if (d.is_number_integer()) return d.get<std::int64_t>();
  if (d.is_number()) return d.get<double>();
  return std::monostate{};
}

Json loc_of(const Param& p) { return Json::array({source_name(p.source), p.name}); }

// Without a content type the answer is false. The suffix needs something before it:
// "application/problem+json" passes, "application/+json" does not.
bool is_json_media(const std::string* content_type) {
  if (!content_type) return false;
  const std::string media = bare_media_type(*content_type);
  if (media.rfind("application/", 0) != 0) return false;
  const std::string sub = media.substr(12);
  return sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// Bad JSON syntax is an ordinary validation error: a record is appended and nothing returned. Any
// other failure to read the body throws BadRequest.
std::optional<Json> parse_json_body(const std::string& body, Json& errors) {
  try {
    return vt::json::parse_utf8_as_python(body);
  } catch (py::error_already_set& e) {
    // Matching the exception and reading its attributes touch Python objects, so the GIL must be
    // held from here on.
    vt::GilAcquire gil;
    if (!e.matches(py::module_::import("json").attr("JSONDecodeError"))) throw BadRequest("There was an error parsing the body");
    py::object err = e.value();
    Json ctx = Json::object();
    ctx["error"] = err.attr("msg").cast<std::string>();
    // The location's second element is the parser's character position rather than a field name.
    Json record = error_record("json_invalid", Json::array({"body", err.attr("pos").cast<std::int64_t>()}),
                               "JSON decode error", Json::object());
    record["ctx"] = std::move(ctx);
    errors.push_back(std::move(record));
    return std::nullopt;
  } catch (const std::exception&) {
    // error_already_set is a std::exception as well, so its handler has to stay ahead of this one.
    // A BadRequest thrown up there does not land here, since handlers of the same try do not catch
    // each other's exceptions.
    throw BadRequest("There was an error parsing the body");
  }
}

// Both pointers refer to string literals, so nothing has to be freed or kept alive.
struct TypeError {
  const char* type;
  const char* msg;
};

// The error of a JSON value that is not of the field's kind.
TypeError type_error_of(Kind kind) {
  // These types tell a value of the wrong JSON kind from a string that would not parse: for an
  // integer field, [1] gives "int_type" and "abc" gives "int_parsing".
  switch (kind) {
    case Kind::Text: return {"string_type", "Input should be a valid string"};
    case Kind::Integer: return {"int_type", "Input should be a valid integer"};
    case Kind::Number: return {"float_type", "Input should be a valid number"};
    case Kind::Boolean: return {"bool_type", "Input should be a valid boolean"};
    case Kind::List: return {"list_type", "Input should be a valid list"};
    case Kind::Object: return {"dict_type", "Input should be a valid dictionary"};
  }
  return {"string_type", "Input should be a valid string"};
}

// Checks one member of a JSON record; returns the member's value to keep.
Json check_field(const RecordField& field, const Json& value, const Json& loc, Json& errors) {
  // A null for a field that is not nullable matches no case below and ends as a type error.
  if (value.is_null() && field.nullable) return value;
  const bool scalar = field.kind == Kind::Integer || field.kind == Kind::Number || field.kind == Kind::Boolean;
  if (scalar && value.is_string()) {
    // Numbers and booleans are also read from their text, as query inputs are.
    auto converted = convert_text(value.get<std::string>(), field.kind, loc, errors);
    // The null is only a filler: the error just appended keeps convert_record from storing the
    // record.
    if (!converted) return nullptr;
    if (auto* i = std::get_if<std::int64_t>(&*converted)) return *i;
    if (auto* d = std::get_if<double>(&*converted)) return *d;
    return std::get<bool>(*converted);
  }
  switch (field.kind) {
    case Kind::Text:
      if (value.is_string()) return value;
      break;
    case Kind::Integer:
      if (value.is_number_integer()) return value;
      if (value.is_number_float() && std::isfinite(value.get<double>()) &&
          value.get<double>() == std::floor(value.get<double>()))
        return static_cast<std::int64_t>(value.get<double>());
      break;
    case Kind::Number:
      // Whole numbers are widened too, so 3 is kept as 3.0 and the field has one type throughout.
      if (value.is_number()) return value.get<double>();
      break;
    case Kind::Boolean:
      if (value.is_boolean()) return value;
      // The integers 0 and 1 count as false and true; 2 or 1.0 gives "bool_type".
      if (value.is_number_integer() && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1))
        return value.get<std::int64_t>() == 1;
      break;
    case Kind::List:
      if (value.is_array()) return value;
      break;
    case Kind::Object:
      if (value.is_object()) return value;
      break;
  }
  const TypeError error = type_error_of(field.kind);
  errors.push_back(error_record(error.type, loc, error.msg, value));
  return nullptr;
}

// The record is stored whole or not at all. `p.record` must be a key of `records`, since at()
// throws for an unknown one.
void convert_record(Call& call, size_t index, const Param& p, const Records& records, Json& errors) {
  const Request& request = call.request();
  // An optional record with an empty body is left unset without an error; no default is put in,
  // unlike for query and form inputs.
  if (request.body.empty()) {
    if (p.required) errors.push_back(error_record("missing", Json::array({"body"}), "Field required", nullptr));
    return;
  }
  Json body;
  if (is_json_media(request.header("content-type"))) {
    auto parsed = parse_json_body(request.body, errors);
    if (!parsed) return;
    body = std::move(*parsed);
  } else {
    // As a text value the body fails the object check below, whose error quotes it as `input`.
    body = vt::utf8_replace(request.body);
  }
  if (!body.is_object()) {
    errors.push_back(error_record("model_attributes_type", Json::array({"body"}),
                                  "Input should be a valid dictionary or object to extract fields from", body));
    return;
  }
  Json record = Json::object();
  // `errors` may already hold records from path and query inputs, so success is judged by growth:
  // with one query error `before` is 1, and a good body is still stored.
  const size_t before = errors.size();
  // The loop follows the declared fields, so members of the body that no field names are dropped
  // silently.
  for (const RecordField& field : records.at(p.record).fields) {
    const Json loc = Json::array({"body", field.name});
    auto it = body.find(field.name);
    // A missing optional field takes its default as declared, without going through check_field.
    if (it == body.end()) {
      if (field.required) errors.push_back(error_record("missing", loc, "Field required", body));
      else record[field.name] = field.default_value;
      continue;
    }
    record[field.name] = check_field(field, *it, loc, errors);
  }
  if (errors.size() == before) call.set_input(index, std::move(record));
}

// What gets stored are pointers into the request's form, so the form must stay unchanged for as
// long as the call uses them.
void convert_files(Call& call, size_t index, const Param& p, Json& errors) {
  std::vector<const FormPart*> files;
  size_t position = 0;
  bool bad = false;
  for (const FormPart& part : call.request().form) {
    if (part.name != p.name) continue;
    if (!part.filename) {
      Json loc = loc_of(p);
      // The index counts all parts of this name: for a file, a text and a file the error points at
      // position 1.
      if (p.source == Source::Files) loc.push_back(position);
      Json record = error_record("value_error", std::move(loc), "Value error, Expected UploadFile, received: <class 'str'>",
                                 part.data);
      record["ctx"] = Json{{"error", Json::object()}};
      errors.push_back(std::move(record));
      bad = true;
    }
    // A text part is added too, so that a request holding only such parts does not also get a
    // "missing" error; `bad` keeps the list from being stored.
    files.push_back(&part);
    ++position;
    // A single file input takes the first part of its name, whereas a form field takes the last.
    if (p.source == Source::File) break;
  }
  if (files.empty()) {
    if (p.required) errors.push_back(error_record("missing", loc_of(p), "Field required", nullptr));
    return;
  }
  if (!bad) call.set_input(index, std::move(files));
}

}  // namespace

std::optional<std::int64_t> parse_integer_input(std::string_view text) {
  std::string_view s = trim_spaces(text);
  size_t i = 0;
  bool negative = false;
  // The sign is stepped over here and applied at the end, since scan_digits accepts only digits
  // and underscores.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  if (!scan_digits(s, i, digits)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs something after it, so "1." is refused. "1.00" passes; "1.5" stops at the 5
    // and fails the length check below.
    if (i >= s.size()) return std::nullopt;
    while (i < s.size() && s[i] == '0') ++i;
  }
  if (i != s.size()) return std::nullopt;
  // Unsigned, so that it can hold 2^63, the magnitude of the smallest 64-bit integer.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Digits worth more than 2^64 - 1 make from_chars report an error, and the input is refused
  // rather than wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The minimum is returned directly because 2^63 does not fit a signed value that could then be
    // negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_number_input(std::string_view text) {
  std::string_view s = trim_spaces(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The whole remainder must be the word, so "infx" goes on to the digit scan and fails there.
  const std::string word = vt::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign of a NaN is dropped.
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // A copy without sign and underscores, which from_chars would not read: "-1_0.5e1" becomes
  // "10.5e1", giving 105 and then -105.
  std::string number;
  const bool whole = scan_digits(s, i, number);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    number += s[i++];
    fraction = scan_digits(s, i, number);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!whole && !fraction) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    number += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) number += s[i++];
    if (!scan_digits(s, i, number)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity for a large magnitude, zero for a tiny one.
    const size_t e = number.find('e');
    const bool tiny = e != std::string::npos && number[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<bool> parse_boolean_input(std::string_view text) {
  // The longest word, "false", has five letters, so longer text is refused before it is copied and
  // lowered.
  if (text.size() > 5) return std::nullopt;
  const std::string word = vt::ascii_lower(text);
  if (word == "1" || word == "true" || word == "t" || word == "yes" || word == "y" || word == "on") return true;
  if (word == "0" || word == "false" || word == "f" || word == "no" || word == "n" || word == "off") return false;
  return std::nullopt;
}

// Inputs are stored under their index in route.params, whichever pass handles them; only the error
// order depends on the passes.
Json convert_inputs(Call& call, const std::vector<std::string>& path_values, const Records& records) {
  Json errors = Json::array();
  const Route& route = call.route();
  const Request& request = call.request();
  // Errors are listed as the framework lists them: path, then query, then body inputs.
  size_t path_index = 0;
  for (size_t i = 0; i < route.params.size(); ++i) {
    const Param& p = route.params[i];
    if (p.source != Source::Path) continue;
    // Advances on path parameters alone, since `path_values` has no entries for the others. Too
    // few values make at() throw.
    const std::string& text = path_values.at(path_index++);
    if (auto v = convert_text(text, p.kind, loc_of(p), errors)) call.set_input(i, std::move(*v));
  }
  for (size_t i = 0; i < route.params.size(); ++i) {
    const Param& p = route.params[i];
    if (p.source != Source::Query) continue;
    // An empty query value still counts as present: for an integer it gives "int_parsing", not
    // "missing" or the default.
    const std::string* text = request.query_param(p.name);
    if (!text) {
      if (p.required) errors.push_back(error_record("missing", loc_of(p), "Field required", nullptr));
      else call.set_input(i, default_input(p));
      continue;
    }
    if (auto v = convert_text(*text, p.kind, loc_of(p), errors)) call.set_input(i, std::move(*v));
  }
  for (size_t i = 0; i < route.params.size(); ++i) {
    const Param& p = route.params[i];
    switch (p.source) {
      case Source::Form: {
        // The last field of that name; an empty one counts as absent, as form frameworks read it.
        const std::string* text = nullptr;
        for (const FormPart& part : request.form)
          if (part.name == p.name && !part.filename) text = &part.data;
        if (!text || text->empty()) {
          if (p.required) errors.push_back(error_record("missing", loc_of(p), "Field required", nullptr));
          else call.set_input(i, default_input(p));
        } else if (auto v = convert_text(*text, p.kind, loc_of(p), errors)) {
          call.set_input(i, std::move(*v));
        }
        break;
      }
      case Source::File:
      case Source::Files: convert_files(call, i, p, errors); break;
      case Source::Body: convert_record(call, i, p, records, errors); break;
      // Path and query parameters were dealt with in the passes above.
      default: break;
    }
  }
  return errors;
}

Reply validation_reply(Json errors) { return detail_reply(422, std::move(errors)); }

}  // namespace vt::api
