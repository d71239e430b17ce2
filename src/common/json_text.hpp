#pragma once
// JSON records in key order, and a writer whose output matches Python's json.dumps byte for byte
// (default separators, ASCII escapes with surrogate pairs, shortest float repr).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vt::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;          // -1: None (one line, ", " and ": " separators); n >= 0: indent=n
  bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
  bool compact = false;      // separators "," and ":" (separators=(",", ":")), for one-line output
  // NaN and the infinities as null, as a browser's JSON.stringify writes them, so that the text is
  // strict JSON; false writes NaN, Infinity and -Infinity as json.dumps does.
  bool non_finite_as_null = false;
};

// The text Python's json.dumps(value, indent=..., ensure_ascii=...) writes for the same value
// (non-finite numbers as the options say), always UTF-8: with ensure_ascii false a lone surrogate
// (kept in its three-byte form) is written as its \udXXX escape, which Python would write raw, and
// any other byte that is not UTF-8 as U+FFFD.
std::string dumps(const Json& value, const DumpOptions& options = {});

// repr() of a Python float: shortest round-trip digits, "1e+16" style beyond Python's limits.
std::string float_repr(double value);

// Deepest nesting of lists and objects that parse() accepts: deeper documents are refused, as
// Python's json refuses them past its recursion limit.
inline constexpr int kMaxDepth = 1000;

// Parses JSON text keeping key order; a repeated key keeps its first place and its last value,
// and integers beyond 64 bits stay integers (see big_integer), as Python's json.loads reads them
// (up to about 300 digits: longer numbers overflow the parser).
// Throws vt::Error(Value) with the parser's message, also for nesting deeper than kMaxDepth.
Json parse(const std::string& text);

// Integers beyond the 64-bit range, which Python's int holds without limit, are carried as
// their decimal digits (with a leading "-" when negative). Only numbers of up to
// kMaxIntegerDigits digits exist, as Python refuses longer ones in text conversions.
inline constexpr std::size_t kMaxIntegerDigits = 4300;
Json big_integer(const std::string& digits);
bool is_big_integer(const Json& value);
std::string big_integer_digits(const Json& value);

// The integer written by `digits` ([-+]?[0-9]+): an int64 or uint64 value where one holds it,
// otherwise a big integer. Throws vt::Error(Value) with Python's text beyond kMaxIntegerDigits.
Json integer_from_digits(std::string_view digits);

}  // namespace vt::json
