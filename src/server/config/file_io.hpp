#pragma once
// File reading and folder creation with errors phrased as the host language phrases OS errors
// ("[Errno 13] Permission denied: 'path'").
#include <string>

namespace vt::server_config {

// The whole file as bytes; throws vt::Error(OS) when it cannot be opened or read.
std::string read_file(const std::string& path);

// mkdir -p; an existing folder is fine. Throws vt::Error(OS) otherwise.
void make_dirs(const std::string& path);

}  // namespace vt::server_config
