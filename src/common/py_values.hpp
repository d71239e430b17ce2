#pragma once
// Python's view of decoded JSON values.
#include "common/json_text.hpp"

namespace vt::json {

// bool(value) of the decoded object: None, False, zero and empty texts/bytes/containers are false.
bool py_truthy(const Json& value);

// type(value).__name__ of the decoded object: "dict", "list", "str", "int", "float", "bool" or
// "NoneType".
const char* python_type_name(const Json& value);

}  // namespace vt::json
