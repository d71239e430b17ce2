#pragma once
// Decimal rounding as Python's round(x, ndigits) does it for floats: the exact binary value is
// rounded to the nearest number with `ndigits` decimals, exact ties to the even digit
// (0.125 -> 0.12, 0.135 -> 0.14 because the double nearest to 0.135 lies above it).
// `ndigits` from 0 to 30; infinities and NaN come back unchanged.

namespace vt::pipeline {

double round_half_even(double value, int ndigits);

}  // namespace vt::pipeline
