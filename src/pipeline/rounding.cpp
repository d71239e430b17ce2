#include "pipeline/rounding.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace vt::pipeline {

// std::to_chars with a precision prints the correctly rounded decimal (ties to even on the
// exact value) and, unlike printf/strtod, does not depend on the process's locale.
double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value) || ndigits < 0 || ndigits > 30) return value;
  std::string text(400 + static_cast<std::size_t>(ndigits), '\0');
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::fixed, ndigits);
  double rounded = value;
  std::from_chars(text.data(), printed.ptr, rounded);
  return rounded;
}

}  // namespace vt::pipeline
