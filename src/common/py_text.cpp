/*
 * Reproduces Python's text operations on UTF-8 bytes without calling the interpreter. Printing is
 * recursive: py_str walks arrays and objects and hands each element to repr, which quotes strings
 * through py_repr_text and sends the rest back to py_str. Splitting and upper-casing share one
 * scan: char_length checks the character at an index, decode turns it into a code point, and a
 * malformed byte is stepped over singly. Stripping compares encoded bytes instead, and py_float
 * strips its text before parsing it. Nothing is kept between calls.
 */
#include "common/py_text.hpp"

#include <algorithm>
#include <array>

#include "common/ascii_text.hpp"
#include "common/number_text.hpp"
#include "common/utf8_check.hpp"

namespace vt {
namespace {

using json::Json;

struct UpperCase {
  char32_t from;
  std::array<char32_t, 3> to;  // unused places are 0
};

// Every code point that str.upper() changes, ascending (generated from the interpreter).
constexpr UpperCase kUpperCase[] = {
#include "upper_case_table.inc"
};

// Writes one code point as 1 to 4 bytes, the lead byte carrying the top bits and each later byte
// six more: 0xe9 becomes 0xc3 0xa9.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// Length of the well-formed character that starts at text[i], 0 when none starts there.
size_t char_length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte only suggests a length; a stray continuation byte such as 0x85 also gets 2 here,
  // and valid_utf8 on the next line decides.
  const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (i + n > text.size() || !valid_utf8(text.substr(i, n))) return 0;
  return n;
}

// Needs an `n` that char_length returned as non-zero, since nothing is checked again here. The
// bytes 0xc2 0x85 give (0x02 << 6) | 0x05 = 0x85.
char32_t decode(std::string_view text, size_t i, size_t n) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  char32_t code = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return code;
}

// Strings inside containers are quoted while a top-level string is not, so py_str calls this for
// elements instead of itself.
std::string repr(const Json& value) {
  if (value.is_string()) return py_repr_text(value.get<std::string>());
  return py_str(value);
}

// Length of the white-space character at `text[i]`, or 0.
size_t space_at(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) return 1;
  auto rest = text.substr(i);
  for (std::string_view s : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                             "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    // substr shortens at the end of the text, so a cut-off sequence compares unequal rather than
    // being read past the end.
    if (rest.substr(0, s.size()) == s) return s.size();
  }
  // U+2000 to U+200A differ only in their last byte, 0x80 to 0x8a, so a range test replaces eleven
  // table entries.
  if (rest.size() >= 3 && rest[0] == '\xe2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
    return 3;
  return 0;
}

}  // namespace

std::string py_repr_text(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  // With both kinds of quote present the single quote wins and is escaped inside: a'b"c prints as
  // 'a\'b"c'.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      // Bytes from 0x80 up are copied unchanged, which keeps multi-byte characters whole although
      // the loop goes byte by byte.
      out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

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
        out += py_repr_text(key) + ": " + repr(item);
      }
      return out + "}";
    }
    // Integers land here, signed or unsigned, as their JSON digits are also what Python prints.
    default: return value.dump();
  }
}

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
    size_t n = space_at(text, back);
    // The space must reach exactly to `end`. For a space followed by a stray 0x80, `back` lands on
    // the space with n = 1, and stopping there keeps the malformed byte.
    if (!n || back + n != end) break;
    end = back;
  }
  return std::string(text.substr(start, end - start));
}

// The views point into `text`, so its buffer must outlive the result. Blank lines in the middle
// are kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string_view> py_splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t end_length = 0;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      end_length = 1;
    } else if (c == '\r') {
      // CR LF is taken as one end of two bytes; otherwise the LF would add an empty line.
      end_length = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c >= 0x80) {
      const size_t n = char_length(text, i);
      if (n == 0) {
        ++i;
        continue;
      }
      const char32_t code = decode(text, i, n);
      if (code == 0x85 || code == 0x2028 || code == 0x2029) end_length = n;
      if (!end_length) {
        i += n;
        continue;
      }
    }
    if (!end_length) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += end_length;
    start = i;
  }
  // Only leftover text makes a last line, so "a\n" gives one line and empty input none.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string py_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(ascii_upper(c));
      ++i;
      continue;
    }
    const size_t n = char_length(text, i);
    if (n == 0) {
      // Advancing by one byte lets a well-formed character right after the bad byte still be
      // recognised.
      out.push_back(c);
      ++i;
      continue;
    }
    const char32_t code = decode(text, i, n);
    // The binary search relies on the table ascending by `from`. It yields the first entry not
    // below `code`, hence the equality test that follows.
    const auto* entry = std::lower_bound(std::begin(kUpperCase), std::end(kUpperCase), code,
                                         [](const UpperCase& e, char32_t key) { return e.from < key; });
    if (entry != std::end(kUpperCase) && entry->from == code) {
      for (char32_t target : entry->to) {
        if (target) append_utf8(out, target);
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<double> py_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string text = py_strip(value.get<std::string>());
  std::string cleaned;
  for (size_t i = 0; i < text.size(); ++i) {
    // "1_000" is parsed as "1000", while "_1", "1_" and "1__0" give nothing.
    if (text[i] == '_') {
      // single underscores between digits only
      if (i == 0 || i + 1 >= text.size() || !ascii_is_digit(text[i - 1]) || !ascii_is_digit(text[i + 1]))
        return std::nullopt;
      continue;
    }
    cleaned.push_back(text[i]);
  }
  if (cleaned.empty()) return std::nullopt;
  for (char c : cleaned) {
    // Letters pass so that exponents and words such as "inf" and "nan" reach the parser; white
    // space left inside, as in "1 2", is refused.
    if (!(ascii_is_alnum(c) || c == '.' || c == '+' || c == '-')) return std::nullopt;
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hex floats
  }
  return parse_c_double(cleaned);
}

}  // namespace vt
