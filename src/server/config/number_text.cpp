/*
 * Turns text into a 64-bit integer or a double by Python's rules. Both parsers strip white space,
 * take the sign themselves, and copy the digits without underscores into a plain string for
 * std::from_chars. An index moves along the stripped text, and the text is refused unless it ends
 * exactly at the end.
 */
#include "server/config/number_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/ascii_text.hpp"
#include "common/number_text.hpp"

namespace vt::server_config {
namespace {

// Sets width only when it returns true. The two-byte case is the UTF-8 form of U+0085 or U+00A0.
bool is_space_at(std::string_view s, size_t i, size_t& width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
    width = 1;
    return true;
  }
  if (c == 0xc2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xa0) {
      width = 2;
      return true;
    }
  }
  return false;
}

std::string_view strip(std::string_view s) {
  size_t width = 0;
  size_t i = 0;
  while (i < s.size() && is_space_at(s, i, width)) i += width;
  s.remove_prefix(i);
  for (;;) {
    // The last byte can only be a one-byte space; a two-byte one is seen from the byte before it.
    // The width tests matter: in "1 5" the second-last byte is a one-byte space, and removing two
    // bytes there would lose the 5.
    if (!s.empty() && is_space_at(s, s.size() - 1, width) && width == 1) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && is_space_at(s, s.size() - 2, width) && width == 2) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

// Copies a run of digits with single inner underscores; returns the count of digits, or -1
// when the underscores are misplaced.
int take_digits(std::string_view s, size_t& i, std::string& out) {
  int digits = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      out += c;
      ++digits;
      ++i;
    } else if (c == '_' && digits > 0 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      ++i;
    } else {
      break;
    }
  }
  // i rests on the first character not taken. For "1__0" that is the first underscore, with a
  // count of 1, and the callers then refuse the text because i is short of the end.
  return digits;
}

}  // namespace

std::optional<std::int64_t> parse_python_int(std::string_view text) {
  std::string_view s = strip(text);
  size_t i = 0;
  std::string digits;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (take_digits(s, i, digits) <= 0 || i != s.size()) return std::nullopt;
  // The minus goes back in before conversion because the lowest 64-bit value,
  // -9223372036854775808, has no positive counterpart. A plus is left out, as from_chars does not
  // accept one.
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_python_float(std::string_view text) {
  std::string_view s = strip(text);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (vt::ascii_iequals(rest, "inf") || vt::ascii_iequals(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (vt::ascii_iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // "-1_0.5e+2" becomes "10.5e+2" here, giving 1050, and the sign is applied at the end to make
  // -1050.
  std::string clean;
  int mantissa_digits = take_digits(s, i, clean);
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    if (i < s.size() && s[i] == '_') return std::nullopt;
    mantissa_digits += take_digits(s, i, clean);
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (take_digits(s, i, clean) <= 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (end != clean.data() + clean.size()) return std::nullopt;
  // from_chars leaves value untouched when the result is out of range, so the text is converted a
  // second time.
  if (ec == std::errc::result_out_of_range) {
    // Python gives inf for overflow and a (signed) zero or subnormal for underflow.
    value = parse_c_double(clean).value_or(value);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Negating last also keeps the sign of zero: "-0" gives -0.0.
  return negative ? -value : value;
}

}  // namespace vt::server_config
