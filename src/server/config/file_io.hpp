#pragma once
// File reading with errors phrased as the host language phrases OS errors
// ("[Errno 13] Permission denied: 'path'").
#include <string>

namespace vt::server_config {

// The whole file as bytes; throws vt::Error(OS) when it cannot be opened or read.
std::string read_file(const std::string& path);

}  // namespace vt::server_config
