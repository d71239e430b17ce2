#pragma once
// Folder creation with errors phrased as the host language phrases OS errors
// ("[Errno 13] Permission denied: 'path'").
#include <string>

namespace vt {

// mkdir -p; an existing folder is fine. Throws vt::Error(OS) otherwise, naming the folder that
// could not be made in its normalised form (common/path_text.hpp).
void make_dirs(const std::string& path);

}  // namespace vt
