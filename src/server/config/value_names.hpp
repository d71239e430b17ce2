#pragma once
// Names of record value types as the host language spells them in its error texts.
#include "common/json_text.hpp"

namespace vt::server_config {

// "dict", "list", "str", "int", "float", "bool" or "NoneType".
const char* python_type_name(const vt::json::Json& value);

}  // namespace vt::server_config
