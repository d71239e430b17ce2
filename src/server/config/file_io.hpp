#pragma once
// File reading and atomic replacement with errors phrased as the host language phrases OS
// errors ("[Errno 13] Permission denied: 'path'").
#include <string>

namespace vt::server_config {

// The whole file as bytes; throws vt::Error(OS) when it cannot be opened or read.
std::string read_file(const std::string& path);

// mkdir -p; an existing folder is fine. Throws vt::Error(OS) otherwise.
void make_dirs(const std::string& path);

// Writes `data` to a temporary file beside `path` (mode 0600), flushes it to disk and renames
// it over `path`, so a failed write leaves the old file intact.
void replace_file_atomically(const std::string& path, const std::string& data);

}  // namespace vt::server_config
