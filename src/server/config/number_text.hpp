#pragma once
// Text-to-number conversions with the host language's int() and float() rules, for values
// read from the environment.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::server_config {

// int(text) for base 10: surrounding white space, an optional sign, digits with single
// underscores between them. Nothing when the text is no such number or leaves 64 bits.
std::optional<std::int64_t> parse_python_int(std::string_view text);

// float(text): surrounding white space, decimal or exponent forms with single underscores
// between digits, "inf"/"infinity"/"nan" in any case. Nothing when the text is no such number.
std::optional<double> parse_python_float(std::string_view text);

}  // namespace vt::server_config
