/*
 * Finds files on disk for the server and reads them into memory. A saved image is located by
 * cutting the given name to its last component, resolving both folder and file to real paths and
 * comparing the two; the template is located by trying two places in turn. The lookups answer with
 * a path or nothing, while the read raises on failure.
 */
#include "server/api/saved_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/os_files.hpp"

namespace vt::api {
namespace {

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

std::optional<std::string> saved_image_path(const std::string& images_dir, const std::string& filename) {
  // "a/../b.jpg" becomes "b.jpg"; a name that ends in a slash becomes empty and is turned away by
  // the next check.
  const std::string name = filename.substr(filename.rfind('/') == std::string::npos ? 0 : filename.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  const auto folder = real_path(images_dir);
  const auto file = real_path(images_dir + "/" + name);
  if (!folder || !file) return std::nullopt;
  // The shared prefix alone proves nothing: with the folder /data/images, /data/images2/x.jpg
  // matches it too, but has '2' where the slash must be. The size test comes first so that this
  // index exists.
  if (file->size() <= folder->size() + 1 || file->compare(0, folder->size(), *folder) != 0 ||
      (*file)[folder->size()] != '/')
    return std::nullopt;
  struct stat info {};
  if (::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return *file;
}

std::optional<std::string> dashboard_template_path(const std::string& package_dir) {
  for (const char* relative : {"/server/templates/dashboard.html", "/templates/dashboard.html"}) {
    const std::string candidate = package_dir + relative;
    if (vt::path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) vt::raise_os_error(errno, path);
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause of the failed read is kept before it.
      const int error = errno;
      ::close(fd);
      vt::raise_os_error(error, path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vt::api
