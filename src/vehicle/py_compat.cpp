/*
 * Reproduces Python's text and number conversions for JSON values and UTF-8 bytes. py_str and repr
 * call each other: a string is bare at the top level but quoted inside an array or object.
 * py_float trims with py_strip and filters the characters before strtod, which accepts more
 * spellings than Python does. White space is matched on the encoded bytes, without decoding the
 * text to code points.
 */
#include "vehicle/py_compat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/utf8_check.hpp"

namespace vt::vehicle {

using json::Json;

double py_round(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value, ties to even, as Python's round() does.
  char buffer[512];
  // digits must not be negative, or printf falls back to six decimals. The largest double has 309
  // digits before the point, so up to 200 decimals fit. 2.675 to two digits gives 2.67, as its
  // binary value lies just below 2.675.
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::strtod(buffer, nullptr);
}

namespace {

std::string repr_text(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // Double quotes serve only text such as it's; with both kinds present, single quotes are used
  // and the inner ones escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr(const Json& value) {
  if (value.is_string()) return repr_text(value.get<std::string>());
  return py_str(value);
}

}  // namespace

std::string py_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_float: return json::float_repr(value.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(key) + ": " + repr(item);
      }
      return out + "}";
    }
    // Integers end here; JSON and Python write them alike.
    default: return value.dump();
  }
}

namespace {

// Length of the white-space character at `text[i]`, or 0.
size_t space_at(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) return 1;
  // substr stops at the end of the text, so a character cut short there matches nothing.
  auto rest = text.substr(i);
  for (std::string_view s : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                             "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (rest.substr(0, s.size()) == s) return s.size();
  }
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

}  // namespace

std::string py_strip(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = space_at(text, start);
    if (!n) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // step back to the start of the last character
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xc0) == 0x80) --back;
    // The space must reach exactly to end: after a blank and a stray 0x80, back lands on the
    // blank, n is 1, and trimming stops.
    size_t n = space_at(text, back);
    if (!n || back + n != end) break;
    end = back;
  }
  return std::string(text.substr(start, end - start));
}

std::optional<double> py_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = py_strip(value.get<std::string>());
  std::string cleaned;
  for (size_t i = 0; i < text.size(); ++i) {
    // "1_000" is read as 1000, while "_1", "1_" and "1__0" are refused.
    if (text[i] == '_') {
      // single underscores between digits only
      if (i == 0 || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(text[i + 1])))
        return std::nullopt;
      continue;
    }
    cleaned.push_back(text[i]);
  }
  if (cleaned.empty()) return std::nullopt;
  for (char c : cleaned) {
    // Keeps out forms such as nan(1) that strtod takes and Python does not; inf and nan pass.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'))
      return std::nullopt;
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hex floats
  }
  char* end = nullptr;
  double result = std::strtod(cleaned.c_str(), &end);
  // Trailing text spoils the whole: "1.5abc" stops at the a.
  if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
  return result;
}

std::string utf8_replace(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t best = 0;
    // The shortest valid piece is one character, so a bad byte further on spoils nothing before
    // it.
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (valid_utf8(bytes.substr(i, n))) {
        best = n;
        break;
      }
    }
    if (best) {
      out.append(bytes.substr(i, best));
      i += best;
    } else {
      out += "\xef\xbf\xbd";
      // One byte forward only, so that a good character right after the bad byte is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace vt::vehicle
