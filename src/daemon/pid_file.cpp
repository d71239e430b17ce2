/*
 * Reads, replaces and removes a small text file holding one decimal pid, and keeps a file that
 * yields no pid apart from one that is missing.
 */
#include "daemon/pid_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/os_files.hpp"
#include "daemon/listeners.hpp"

namespace vt::daemon {
namespace {

// A pid file is a few bytes; anything past this is not one.
constexpr size_t kMaxPidFileBytes = 4096;

}  // namespace

PidFileContent read_pid_file(const std::string& path) {
  PidFileContent content;
  if (!path_exists(path)) return content;
  content.present = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The file exists but cannot be opened: `present` stays true and `pid` empty.
  if (fd < 0) return content;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() + static_cast<size_t>(got) > kMaxPidFileBytes) {
      // A read error or text beyond the limit discards what was read, so a cut-off number is never
      // taken for a pid. End of file (0) keeps the text.
      if (got != 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  content.pid = parse_integer(text);
  return content;
}

void write_pid_file(const std::string& path, long pid) { replace_file(path, std::to_string(pid), 0666); }

void remove_pid_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) vt::raise_os_error(errno, path);
}

}  // namespace vt::daemon
