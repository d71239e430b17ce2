#include "server/config/history_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_files.hpp"
#include "common/path_text.hpp"
#include "server/history/history_schema.hpp"

namespace vt::server_config {
namespace {

// The errno with which the server would fail to create a missing file at `path` (it creates the
// missing folders, then the file), or 0.
int folder_fault(const std::string& path) {
  struct stat info {};
  for (std::string folder = vt::parent_path(path);; folder = vt::parent_path(folder)) {
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return ENOTDIR;
      return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) return errno;
    if (vt::parent_path(folder) == folder) return 0;
  }
}

}  // namespace

std::optional<std::string> history_file_fault(const std::string& text) {
  const std::string path = vt::normalise_path(text);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return vt::os_error_text(EISDIR);
    if (::access(path.c_str(), R_OK | W_OK) != 0) return vt::os_error_text(errno);
    if (!S_ISREG(info.st_mode)) return std::string(vt::history::kNotARegularFile);
    return vt::history::schema_fault(path);
  }
  if (errno != ENOENT) return vt::os_error_text(errno);
  if (const int error = folder_fault(path)) return vt::os_error_text(error);
  return std::nullopt;
}

}  // namespace vt::server_config
