#pragma once
// Python's json.loads for the stored JSON texts that strict JSON parsing refuses.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace vt::history {

// json.loads(text), which also takes the NaN and Infinity that json.dumps writes; nothing when
// the text is no JSON it accepts. The three-byte forms of lone surrogates in `text` are read as
// those surrogates. Runs in the interpreter: takes the GIL for the call.
std::optional<vt::json::Json> python_json_loads(const std::string& text);

}  // namespace vt::history
