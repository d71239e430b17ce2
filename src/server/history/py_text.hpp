#pragma once
// Text operations that must agree exactly with the host language's str methods (full Unicode
// case mapping, Unicode white space). They run in the interpreter; each call takes the GIL.
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"

namespace vt::history {

// [s.upper() for s in texts]
std::vector<std::string> upper_texts(const std::vector<std::string>& texts);

// s.upper().strip()
std::string upper_stripped(const std::string& text);

// s.strip()
std::string stripped(const std::string& text);

// json.loads(text), which also takes the NaN and Infinity that json.dumps writes; nothing when
// the text is no JSON it accepts.
std::optional<vt::json::Json> python_json_loads(const std::string& text);

}  // namespace vt::history
