#include "common/make_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/errors.hpp"
#include "common/path_text.hpp"

namespace vt {
namespace {

bool is_folder(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void make_dirs(const std::string& path) {
  // The folders are named in place, by ending `text` at a separator, so that a path of very many
  // parts costs no copy per part.
  std::string text = normalise_path(path);
  const std::size_t root = text[0] != '/' ? 0 : text.size() > 1 && text[1] == '/' ? 2 : 1;
  // As os.makedirs: climb while the parent does not exist, then make the folders downwards.
  std::vector<std::size_t> ends{text.size()};
  for (;;) {
    const std::size_t slash = text.rfind('/', ends.back() - 1);
    if (slash == std::string::npos || slash < root) break;
    struct stat info {};
    text[slash] = '\0';
    const bool parent_exists = ::stat(text.c_str(), &info) == 0;
    text[slash] = '/';
    if (parent_exists) break;
    ends.push_back(slash);
  }
  for (std::size_t i = ends.size(); i-- > 0;) {
    const std::size_t end = ends[i];
    const char saved = end < text.size() ? text[end] : '\0';
    text[end] = '\0';
    int error = ::mkdir(text.c_str(), 0777) == 0 ? 0 : errno;
    // An existing folder is fine; so is anything else in a parent's place, which the folder
    // inside it then reports on, as os.makedirs lets it.
    if (error != 0 && (is_folder(text.c_str()) || (i > 0 && error == EEXIST))) error = 0;
    if (error != 0) raise_os_error(error, text.substr(0, end));
    text[end] = saved;
  }
}

}  // namespace vt
