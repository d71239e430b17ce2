#pragma once
// The reader generation named by a version word ("v14"/"14", "v15"/"15", "v16"/"16"; none or
// empty text means v16).
#include <optional>
#include <string>

#include "reader/generation.hpp"

namespace vt::reader {

// The generation, or vt::Error(Value) "Invalid version: <version>. Use 'v14', 'v15', or 'v16'".
// Lower-casing is the host's str.lower() (takes the GIL).
const Generation& generation_for_version(const std::optional<std::string>& version);

}  // namespace vt::reader
