#pragma once
// Folder creation with errors phrased as the host language phrases OS errors
// ("[Errno 13] Permission denied: 'path'").
#include <string>

namespace vt {

// os.makedirs(path, exist_ok=True): an existing folder is fine. Throws the OS error of the
// folder that could not be made (vt::raise_os_error), naming it in its normalised form
// (common/path_text.hpp).
void make_dirs(const std::string& path);

}  // namespace vt
