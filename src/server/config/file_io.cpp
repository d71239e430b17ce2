/*
 * Reads a whole file into a string of raw bytes, chunk by chunk until read reports the end.
 */
#include "server/config/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/errors.hpp"

namespace vt::server_config {

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) vt::raise_os_error(errno, path);
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal came before any byte was read, so try again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept first.
      int saved = errno;
      ::close(fd);
      vt::raise_os_error(saved, path);
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return data;
}

}  // namespace vt::server_config
