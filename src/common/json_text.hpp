#pragma once
// JSON records in key order, and a writer whose output matches Python's json.dumps byte for byte
// (default separators, ASCII escapes with surrogate pairs, shortest float repr).
#include <string>

#include <nlohmann/json.hpp>

namespace vt::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;          // -1: None (one line, ", " and ": " separators); n >= 0: indent=n
  bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
  bool compact = false;      // separators "," and ":" (separators=(",", ":")), for one-line output
};

// The text Python's json.dumps(value, indent=..., ensure_ascii=...) writes for the same value.
std::string dumps(const Json& value, const DumpOptions& options = {});

// repr() of a Python float: shortest round-trip digits, "1e+16" style beyond Python's limits.
std::string float_repr(double value);

// Parses JSON text keeping key order; throws vt::Error(Value) with the parser's message.
Json parse(const std::string& text);

}  // namespace vt::json
