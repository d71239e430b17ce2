#pragma once
// Names of record value types as the host language spells them in its error texts.
#include <string>

#include "common/json_text.hpp"

namespace vt::server_config {

// A value as a message about a setting shows it: a text quoted, a number or true/false as written
// in the file, "empty" for null, "a list" or "a mapping".
std::string shown_value(const vt::json::Json& value);

}  // namespace vt::server_config
