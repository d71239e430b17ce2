#pragma once
// Reading a downloaded model file whole.
#include <string>

namespace vt::detector {

// The bytes of the model file at `path`, read with the GIL released (the GIL must be held on
// entry). Throws the OS error of the step that failed, as Python's open() and read() raise it
// (PermissionError for a file the user may not read, IsADirectoryError for a folder), or
// vt::Error(OS) for a file that is no regular file.
std::string read_model_file(const std::string& path);

}  // namespace vt::detector
