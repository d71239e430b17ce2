#include "common/yaml_text.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/object_index.hpp"
#include "common/utf8_check.hpp"

namespace vt::yaml {
namespace {

using Json = vt::json::Json;

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";
constexpr int kMaxDepth = 500;
// Aliases can multiply a short file's values: a document may build this many values, or twice
// as many as it has bytes when that is more (a document's own values never reach that).
constexpr std::size_t kMaxValues = 1'000'000;

// --- Plain scalar resolution: the YAML 1.1 patterns of Python's safe loader, matched by hand
// (a backtracking regex needs stack in proportion to the text and overflows on long ones).

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips a run of characters accepted by `ok`; returns how many there were.
template <class Ok>
std::size_t skip(std::string_view s, std::size_t& i, Ok ok) {
  const std::size_t start = i;
  while (i < s.size() && ok(s[i])) ++i;
  return i - start;
}

bool digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

void skip_sign(std::string_view s, std::size_t& i) {
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
}

// (?::[0-5]?[0-9])+ from i on: true when at least one part was passed.
bool skip_sexagesimal_parts(std::string_view s, std::size_t& i) {
  std::size_t parts = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const std::size_t digits = skip(s, i, is_digit);
    if (digits == 0 || digits > 2 || (digits == 2 && s[i - 2] > '5')) return false;
    ++parts;
  }
  return parts > 0;
}

// (?:[eE][-+][0-9]+)? from i to the end.
bool optional_exponent(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i == s.size() || (s[i] != '-' && s[i] != '+')) return false;
  ++i;
  return skip(s, i, is_digit) > 0 && i == s.size();
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (s == word) return true;
  }
  return false;
}

bool matches_null(std::string_view s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

bool matches_bool(std::string_view s) {
  return is_one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE", "on",
                       "On", "ON", "off", "Off", "OFF"});
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(?:0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
bool matches_int(std::string_view s) {
  std::size_t i = 0;
  skip_sign(s, i);
  std::string_view r = s.substr(i);
  if (r.empty()) return false;
  if (r.starts_with("0b")) {
    i += 2;
    return skip(s, i, [](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 && i == s.size();
  }
  if (r.starts_with("0x")) {
    i += 2;
    return skip(s, i, [](char c) { return is_hex(c) || c == '_'; }) > 0 && i == s.size();
  }
  if (r == "0") return true;
  if (r[0] == '0') {
    ++i;
    return skip(s, i, [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 && i == s.size();
  }
  if (r[0] < '1' || r[0] > '9') return false;
  skip(s, i, digit_or_underscore);
  return i == s.size() || (skip_sexagesimal_parts(s, i) && i == s.size());
}

// [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)? | \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(?:inf|Inf|INF) | \.(?:nan|NaN|NAN)
bool matches_float(std::string_view s) {
  if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return true;
  if (s.size() >= 2 && s[0] == '.' && is_digit(s[1])) {
    std::size_t i = 1;
    skip(s, i, digit_or_underscore);
    return optional_exponent(s, i);
  }
  std::size_t i = 0;
  skip_sign(s, i);
  if (is_one_of(s.substr(i), {".inf", ".Inf", ".INF"})) return true;
  if (i == s.size() || !is_digit(s[i])) return false;
  skip(s, i, digit_or_underscore);
  if (i < s.size() && s[i] == '.') {
    ++i;
    skip(s, i, digit_or_underscore);
    return optional_exponent(s, i);
  }
  // Sexagesimal: the ":[0-5]?[0-9]" parts, then a point and a fraction.
  if (!skip_sexagesimal_parts(s, i) || i == s.size() || s[i] != '.') return false;
  ++i;
  skip(s, i, digit_or_underscore);
  return i == s.size();
}

enum class PlainType { Null, Bool, Int, Float, Str };

PlainType plain_type(std::string_view text) {
  if (matches_null(text)) return PlainType::Null;
  if (matches_bool(text)) return PlainType::Bool;
  if (matches_int(text)) return PlainType::Int;
  if (matches_float(text)) return PlainType::Float;
  return PlainType::Str;
}

// --- Construction of tagged and resolved scalars, as the safe loader constructs them.

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

[[noreturn]] void bad_value(const std::string& kind, std::string_view text) {
  vt::raise(ErrorKind::Value, "invalid " + kind + " value: '" + std::string(text) + "'");
}

// Calls `part(text, first)` for each part of a YAML 1.1 base-60 number ("1:30:05" is 5405).
template <class Part>
void sexagesimal_parts(std::string_view text, Part part) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = std::min(text.find(':', start), text.size());
    part(text.substr(start, colon - start), start == 0);
    start = colon + 1;
  }
}

// A non-negative integer of any size, held in base 10^9 limbs, least significant first.
class Natural {
 public:
  void multiply_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (auto& limb : limbs_) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
    // Python refuses to write integers of more digits; stop before the work grows with them.
    if ((limbs_.size() - 1) * 9 > vt::json::kMaxIntegerDigits)
      vt::raise(ErrorKind::Value, "Exceeds the limit (" + std::to_string(vt::json::kMaxIntegerDigits) +
                                      " digits) for integer string conversion");
  }

  std::string decimal() const {
    std::string out = std::to_string(limbs_.back());
    char part[16];
    for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
      std::snprintf(part, sizeof part, "%09u", static_cast<unsigned>(*it));
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1'000'000'000;
  std::vector<std::uint32_t> limbs_{0};
};

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Adds the digits of `text` in `base` to `number`; false when a character is no such digit.
bool add_digits(Natural& number, std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    const int d = digit_value(c);
    if (d >= base) return false;
    number.multiply_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(d));
  }
  return true;
}

Json construct_int(std::string_view source) {
  std::string text = without_underscores(source);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  if (text.empty()) bad_value("int", source);
  if (text == "0") return 0;
  std::string_view digits = text;
  Natural number;
  bool ok = true;
  if (digits.starts_with("0b")) {
    ok = add_digits(number, digits.substr(2), 2);
  } else if (digits.starts_with("0x")) {
    ok = add_digits(number, digits.substr(2), 16);
  } else if (digits[0] == '0') {
    ok = add_digits(number, digits, 8);
  } else if (digits.find(':') != std::string_view::npos) {
    sexagesimal_parts(digits, [&](std::string_view part, bool first) {
      if (!ok) return;
      if (first) {
        ok = add_digits(number, part, 10);
        return;
      }
      std::size_t end = 0;
      ok = !part.empty() && part.size() <= 9 && skip(part, end, is_digit) == part.size();
      if (ok) number.multiply_add(60, static_cast<std::uint32_t>(std::stoul(std::string(part))));
    });
  } else {
    ok = add_digits(number, digits, 10);
  }
  if (!ok) bad_value("int", source);
  std::string decimal = number.decimal();
  if (negative) decimal.insert(decimal.begin(), '-');
  return vt::json::integer_from_digits(decimal);
}

Json construct_float(std::string_view source) {
  std::string text = ascii_lower(without_underscores(source));
  double sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.erase(0, 1);
  }
  if (text == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (text == ".nan") return std::numeric_limits<double>::quiet_NaN();
  auto number = [&](const std::string& part) {
    const auto value = parse_c_double(part);
    if (!value) bad_value("float", source);
    return *value;
  };
  if (text.find(':') == std::string::npos) return sign * number(text);
  double value = 0;
  sexagesimal_parts(text, [&](std::string_view part, bool) { value = value * 60 + number(std::string(part)); });
  return sign * value;
}

Json construct_bool(std::string_view source) {
  const std::string lower = ascii_lower(std::string(source));
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  bad_value("bool", source);
}

std::string tag_name(const std::string& tag) {
  if (tag.rfind(kTagPrefix, 0) == 0) return tag.substr(std::char_traits<char>::length(kTagPrefix));
  return {};
}

// The tags that need no constructor: none given, "!" (non-specific) and "?" (plain).
bool untagged(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

std::string line_text(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void refuse_tag(const std::string& tag, const YAML::Mark& mark) {
  vt::raise(ErrorKind::Value, "could not determine a constructor for the tag '" + tag + "' (" + line_text(mark) + ")");
}

Json scalar_value(const std::string& tag, const std::string& text, const YAML::Mark& mark) {
  if (tag == "!") return text;
  if (tag == "?" || tag.empty()) return resolve_plain_scalar(text);
  const std::string name = tag_name(tag);
  if (name == "str") return text;
  if (name == "int") return construct_int(text);
  if (name == "float") return construct_float(text);
  if (name == "bool") return construct_bool(text);
  if (name == "null") return nullptr;
  refuse_tag(tag, mark);
}

// --- Reading: the parser's events build the records directly, one frame per open list or
// mapping, so memory and time follow the text's size and no node graph (which aliases could
// make circular) exists.

class DocumentBuilder : public YAML::EventHandler {
 public:
  explicit DocumentBuilder(std::size_t max_values) : max_values_(max_values) {}

  Json take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnAnchor(const YAML::Mark&, const std::string&) override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    count(1);
    Node node{Json(nullptr), "null", false, mark};
    if (anchor) anchors_[anchor] = Anchored{node, 1, {}};
    deliver(std::move(node));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count(1);
    // The parser folds lines byte by byte and can split the two bytes of U+0085 (which YAML 1.1
    // counts as a line break) in a quoted text that spans lines.
    if (find_utf8_error(value))
      vt::raise(ErrorKind::Value, "a text at " + line_text(mark) + " does not read as valid UTF-8");
    Scalar scalar{tag, value, mark};
    if (anchor) anchors_[anchor] = Anchored{std::nullopt, 1, scalar};
    deliver(scalar);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      vt::raise(ErrorKind::Value, "found a recursive or undefined alias (" + line_text(mark) + ")");
    count(it->second.size);
    if (it->second.scalar) {
      deliver(*it->second.scalar);
    } else {
      Node node = *it->second.node;
      node.mark = mark;
      deliver(std::move(node));
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (!untagged(tag) && tag_name(tag) != "seq") refuse_tag(tag, mark);
    open(Json::array(), anchor, mark);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (!untagged(tag) && tag_name(tag) != "map") refuse_tag(tag, mark);
    open(Json::object(), anchor, mark);
  }

  void OnSequenceEnd() override { close(); }
  void OnMapEnd() override { close(); }

 private:
  struct Scalar {
    std::string tag;
    std::string text;
    YAML::Mark mark;
  };
  // A finished value; `key` is its text as a mapping key (scalars only).
  struct Node {
    Json value;
    std::optional<std::string> key;
    bool merge_key;  // a plain "<<"
    YAML::Mark mark;
  };
  struct Anchored {
    std::optional<Node> node;  // lists, mappings and nulls
    std::size_t size;          // values it holds, the node itself included
    std::optional<Scalar> scalar;
  };
  struct Frame {
    Json value;  // the list, or the mapping's own entries
    std::unique_ptr<vt::json::ObjectIndex> index;
    YAML::anchor_t anchor = 0;
    std::size_t values_before = 0;
    YAML::Mark mark;
    bool have_key = false;
    std::string key;
    bool merge_pending = false;
    std::vector<Json> merges;  // merged mappings, each overriding the ones before
  };

  void count(std::size_t values) {
    values_ += values;
    if (values_ > max_values_) vt::raise(ErrorKind::Value, "the document expands to too many values");
  }

  // Scalars are converted only where a value is wanted: as a key a scalar stays the text it was
  // written as.
  void deliver(const Scalar& scalar) {
    if (!frames_.empty() && frames_.back().index && !frames_.back().have_key) {
      deliver(Node{Json(), scalar.text, scalar.tag == "?" && scalar.text == "<<", scalar.mark});
      return;
    }
    deliver(Node{scalar_value(scalar.tag, scalar.text, scalar.mark), scalar.text, false, scalar.mark});
  }

  void deliver(Node node) {
    if (frames_.empty()) {
      root_ = std::move(node.value);
      return;
    }
    Frame& top = frames_.back();
    if (!top.index) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(node.value));
      return;
    }
    if (!top.have_key) {
      if (!node.key) vt::raise(ErrorKind::Value, "found an unhashable key (line " + std::to_string(node.mark.line + 1) + ")");
      top.key = std::move(*node.key);
      top.merge_pending = node.merge_key;
      top.have_key = true;
      return;
    }
    top.have_key = false;
    if (top.merge_pending) {
      add_merge(top, std::move(node.value));
      return;
    }
    (*top.index)[top.key] = std::move(node.value);
  }

  // "<<: *base" or "<<: [*a, *b]": the named mappings' entries come first and the mapping's own
  // entries override them; among several in one list, an earlier one overrides a later one.
  static void add_merge(Frame& frame, Json value) {
    if (value.is_object()) {
      frame.merges.push_back(std::move(value));
    } else if (value.is_array()) {
      for (const auto& item : value) {
        if (!item.is_object()) vt::raise(ErrorKind::Value, "a merge list may hold only mappings");
      }
      for (auto it = value.rbegin(); it != value.rend(); ++it) frame.merges.push_back(std::move(*it));
    } else {
      vt::raise(ErrorKind::Value, "a merge key needs a mapping or a list of mappings");
    }
  }

  void open(Json value, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth))
      vt::raise(ErrorKind::Value, "the document is nested too deeply");
    count(1);
    Frame frame;
    frame.value = std::move(value);
    frame.anchor = anchor;
    frame.values_before = values_ - 1;
    frame.mark = mark;
    if (frame.value.is_object()) frame.index = std::make_unique<vt::json::ObjectIndex>(frame.value);
    frames_.push_back(std::move(frame));
  }

  void close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json value = std::move(frame.value);
    if (!frame.merges.empty()) {
      Json merged = Json::object();
      vt::json::ObjectIndex index(merged);
      for (auto& source : frame.merges) {
        for (auto& [key, item] : source.items()) index[key] = std::move(item);
      }
      for (auto& [key, item] : value.items()) index[key] = std::move(item);
      value = std::move(merged);
    }
    Node node{std::move(value), std::nullopt, false, frame.mark};
    if (frame.anchor) anchors_[frame.anchor] = Anchored{node, values_ - frame.values_before, {}};
    deliver(std::move(node));
  }

  std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Json root_;
};

// Refuses a second document as soon as it starts.
class SecondDocument : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {
    vt::raise(ErrorKind::Value, "expected a single document in the stream, but found another document");
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// YAML streams hold printable characters only: tab, line breaks, and the printable ranges of
// Unicode. Python's reader refuses the others (NUL first of all) rather than dropping them, as
// the parser here would.
// The characters a YAML stream may hold: tab, line breaks and the printable ranges of Unicode.
bool yaml_printable(char32_t cp) {
  return cp == 0x09 || cp == 0x0a || cp == 0x0d || (cp >= 0x20 && cp <= 0x7e) || cp == 0x85 ||
         (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
}

// The code point of the valid UTF-8 sequence at text[i], which `i` then passes.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  char32_t cp = length == 1 ? c : c & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += length;
  return cp;
}

void check_printable(const std::string& text) {
  if (auto error = find_utf8_error(text)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[error->position]));
    vt::raise(ErrorKind::Value, std::string("unacceptable byte ") + byte + ": the text is not valid UTF-8 (byte " +
                                    std::to_string(error->position) + ")");
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const char32_t cp = next_code_point(text, i);
    if (!yaml_printable(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "#x%04x", static_cast<unsigned>(cp));
      vt::raise(ErrorKind::Value, std::string("unacceptable character ") + code +
                                      ": special characters are not allowed (position " + std::to_string(characters) + ")");
    }
  }
}

// --- Writing.

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.* (a date, perhaps with a time; the rest on one line).
bool looks_like_date(std::string_view s) {
  std::size_t i = 0;
  if (skip(s, i, is_digit) != 4 || i == s.size() || s[i] != '-') return false;
  ++i;
  const std::size_t month = skip(s, i, is_digit);
  if (month < 1 || month > 2 || i == s.size() || s[i] != '-') return false;
  ++i;
  if (i == s.size() || !is_digit(s[i])) return false;
  return s.find_first_of("\r\n", i) == std::string_view::npos;
}

// Texts a YAML 1.2 reader would take for something other than a string; quoted as well, so
// that other tools read the file the same way:
// [-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)? | 0o[0-7]+ | [-+]?\.(?:inf|Inf|INF)
// | [yYnN] | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*
bool looks_typed_elsewhere(std::string_view s) {
  if (s.size() == 1 && (s[0] == 'y' || s[0] == 'Y' || s[0] == 'n' || s[0] == 'N')) return true;
  if (s.size() > 2 && s.starts_with("0o")) {
    std::size_t i = 2;
    skip(s, i, [](char c) { return c >= '0' && c <= '7'; });
    if (i == s.size()) return true;
  }
  if (looks_like_date(s)) return true;
  std::size_t i = 0;
  skip_sign(s, i);
  if (is_one_of(s.substr(i), {".inf", ".Inf", ".INF"})) return true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (skip(s, i, is_digit) == 0) return false;
  } else {
    if (skip(s, i, is_digit) == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      skip(s, i, is_digit);
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    skip_sign(s, i);
    if (skip(s, i, is_digit) == 0) return false;
  }
  return i == s.size();
}

std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string text = vt::json::float_repr(value);
  // A float must keep its point to read back as a float under the YAML 1.1 rules.
  if (text.find('.') == std::string::npos) {
    size_t e = text.find('e');
    if (e == std::string::npos) {
      text += ".0";
    } else {
      text.insert(e, ".0");
    }
  }
  return text;
}

// Plain texts that read back as something else than themselves: "<<" is the merge key, and a
// carriage return in a plain scalar is read as a line break and folded away.
bool plain_changes_meaning(const std::string& text) {
  return text == "<<" || text.find('\r') != std::string::npos;
}

void emit_string(YAML::Emitter& out, const std::string& text) {
  if (auto error = find_utf8_error(text)) {
    vt::raise(ErrorKind::Value, "cannot write text that is not valid UTF-8 (byte " + std::to_string(error->position) +
                                    ": " + error->reason + ")");
  }
  // Characters that a YAML stream may not hold are written as escapes, which only a quoted text
  // has; so are U+0085, U+2028 and U+2029, which YAML 1.1 readers (Python's) take for line
  // breaks. The writer turns Unicode's noncharacters into U+FFFD, so they are refused rather than
  // changed.
  bool escapes = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if ((cp & 0xfffe) == 0xfffe || (cp >= 0xfdd0 && cp <= 0xfdef)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      vt::raise(ErrorKind::Value, std::string("cannot write the noncharacter ") + code + " to YAML");
    }
    escapes = escapes || !yaml_printable(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
  }
  // Any text that the resolver would take for another type is quoted, also one that would fail
  // to convert ("0x_"), which a reader could then not load.
  const bool keep_plain = !escapes && plain_type(text) == PlainType::Str && !looks_typed_elsewhere(text) &&
                          !plain_changes_meaning(text);
  if (escapes) out << YAML::EscapeNonAscii;
  if (!keep_plain) out << YAML::DoubleQuoted;
  out << text;
}

void emit(YAML::Emitter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::Block << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key;
        emit_string(out, key);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case Json::value_t::array:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Json::value_t::string:
      emit_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out << std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out << std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out << float_text(value.get<double>());
      return;
    case Json::value_t::binary:
      if (vt::json::is_big_integer(value)) {
        out << vt::json::big_integer_digits(value);
        return;
      }
      vt::raise(ErrorKind::Type, "bytes cannot be written to YAML");
    case Json::value_t::null:
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Json resolve_plain_scalar(const std::string& text) {
  switch (plain_type(text)) {
    case PlainType::Null: return nullptr;
    case PlainType::Bool: return construct_bool(text);
    case PlainType::Int: return construct_int(text);
    case PlainType::Float: return construct_float(text);
    case PlainType::Str: break;
  }
  return text;
}

Json parse_yaml(const std::string& text) {
  check_printable(text);
  std::istringstream stream(text);
  DocumentBuilder builder(std::max(kMaxValues, 2 * text.size()));
  try {
    YAML::Parser parser(stream);
    if (!parser.HandleNextDocument(builder)) return nullptr;
    SecondDocument rest;
    parser.HandleNextDocument(rest);
  } catch (const YAML::DeepRecursion&) {
    vt::raise(ErrorKind::Value, "the document is nested too deeply");
  } catch (const YAML::Exception& error) {
    vt::raise(ErrorKind::Value, error.what());
  }
  return builder.take();
}

std::string dump_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, value);
  if (!out.good()) vt::raise(ErrorKind::Value, "could not write YAML: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace vt::yaml
