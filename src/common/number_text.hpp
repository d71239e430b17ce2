#pragma once
// Numbers as Python code shows them, whatever the process locale: round() and fixed decimals
// that never turn the decimal point into a comma (printf does, once a host application has
// switched LC_NUMERIC), and the elapsed-time texts of the console lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Python's round(value, ndigits) for floats: the exact binary value is rounded to the nearest
// number with `ndigits` decimals, exact ties to the even digit (0.125 -> 0.12, while 0.135 ->
// 0.14 because the double nearest to 0.135 lies above it). `ndigits` from 0 to 30; other
// counts, infinities and NaN come back unchanged.
double py_round(double value, int ndigits);

// `value` with `decimals` decimals, correctly rounded as above: "%.*f" without the locale.
std::string fixed(double value, int decimals);

// `text` read whole as a number in the C form (strtod without the locale): sign, digits, point,
// exponent, "inf", "nan". A value beyond the range gives an infinity, one below it a zero or a
// subnormal, as Python's float() does; nothing when any of `text` is no part of the number.
std::optional<double> parse_c_double(std::string_view text);

// Seconds elapsed on the steady clock since `start`.
double seconds_since(std::chrono::steady_clock::time_point start);

// The seconds since `start` with two decimals ("1.23"), as the timing lines print them.
std::string seconds_text(std::chrono::steady_clock::time_point start);

}  // namespace vt
