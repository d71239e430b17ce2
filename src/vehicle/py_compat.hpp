#pragma once
// Small pieces of Python's behaviour that the vehicle-attribute records rely on.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace vt::vehicle {

// round(value, digits): nearest on the exact binary value, ties to even.
double py_round(double value, int digits);

// str() of a JSON value as Python would print the decoded object (None, True, 1.5, [1, 'a']).
std::string py_str(const json::Json& value);

// str.strip() with Python's white-space set, on UTF-8 text.
std::string py_strip(std::string_view text);

// float(value) for a number or a text that spells one; nothing otherwise.
std::optional<double> py_float(const json::Json& value);

// Decodes UTF-8, putting U+FFFD for each invalid byte.
std::string utf8_replace(std::string_view bytes);

}  // namespace vt::vehicle
