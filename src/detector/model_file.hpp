#pragma once
// Reading a downloaded model file whole.
#include <string>

namespace vt::detector {

// The bytes of the model file at `path`, read with the GIL released (the GIL must be held on
// entry). Throws vt::Error(FileNotFound) when the file cannot be opened.
std::string read_model_file(const std::string& path);

}  // namespace vt::detector
