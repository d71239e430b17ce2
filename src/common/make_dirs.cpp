#include "common/make_dirs.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/os_files.hpp"
#include "common/path_text.hpp"

namespace vt {

void make_dirs(const std::string& path) {
  std::string norm = normalise_path(path);
  struct stat info {};
  if (::stat(norm.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return;
    raise(ErrorKind::OS, os_error_text(EEXIST, norm));
  }
  std::string parent = parent_path(norm);
  if (parent != norm) make_dirs(parent);
  if (::mkdir(norm.c_str(), 0777) != 0) {
    int saved = errno;
    if (saved == EEXIST && ::stat(norm.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    raise(ErrorKind::OS, os_error_text(saved, norm));
  }
}

}  // namespace vt
