#pragma once
// ASCII-only character tests and case folding: bytes outside A-Z / a-z pass through unchanged,
// so UTF-8 text stays intact, and unlike <cctype> the result never depends on the process locale.
#include <string>
#include <string_view>

namespace vt {

inline bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool ascii_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

inline bool ascii_is_alnum(char c) { return ascii_is_digit(c) || ascii_is_alpha(c); }

// Blank, tab, line feed, vertical tab, form feed, carriage return: isspace() of the C locale.
inline bool ascii_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal after folding both sides to lower case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace vt
