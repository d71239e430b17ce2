#include "common/number_text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "common/ascii_text.hpp"

namespace vt {

// std::to_chars with a precision prints the correctly rounded decimal (ties to even on the exact
// value) and, unlike printf and strtod, never looks at the locale.
std::string fixed(double value, int decimals) {
  // 309 integer digits at most for a finite double, plus sign, point and the decimals.
  std::string text(320 + static_cast<std::size_t>(decimals > 0 ? decimals : 0), '\0');
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                                     decimals > 0 ? decimals : 0);
  text.resize(static_cast<std::size_t>(printed.ptr - text.data()));
  return text;
}

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || ndigits < 0 || ndigits > 30) return value;
  const std::string text = fixed(value, ndigits);
  double rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

std::optional<double> parse_c_double(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string copy(text);  // strtod needs the terminating NUL
  // strtod would also skip white space in front; the whole text must be the number.
  if (copy.empty() || ascii_is_space(copy.front()) || copy.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds_text(std::chrono::steady_clock::time_point start) { return fixed(seconds_since(start), 2); }

}  // namespace vt
