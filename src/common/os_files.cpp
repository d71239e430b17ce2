/*
 * Moves whole files and buffers through raw descriptors. The reader reports failure by throwing,
 * while the two writers return an errno and leave the message to their caller. Because a file can
 * be swapped or can grow between steps, the reader checks type and size by path, the type again on
 * the open descriptor, and the byte count as data arrives.
 */
#include "common/os_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/signal_wait.hpp"

namespace vt {

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string os_error_text(int error_number, const std::string& path) {
  return os_error_text(error_number) + ": '" + path + "'";
}

std::string os_error_text(int error_number) {
  return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
}

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

void check_regular(const struct stat& info, const std::string& path) {
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, path);
  if (!S_ISREG(info.st_mode)) raise(ErrorKind::OS, "not a regular file: '" + path + "'");
}

[[noreturn]] void refuse_size(std::uint64_t max_bytes, const std::string& path) {
  raise(ErrorKind::Value, "file larger than " + std::to_string(max_bytes) + " bytes: '" + path + "'");
}

}  // namespace

std::string read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) raise_os_error(errno, path);
  check_regular(info, path);
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) refuse_size(max_bytes, path);
  // Non-blocking, so that a pipe put in the file's place meanwhile cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The path may have come to name another file since the stat, so the type is checked again on
  // what was really opened.
  if (::fstat(fd, &info) != 0) raise_os_error(errno, path);
  check_regular(info, path);
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno != EINTR) raise_os_error(errno, path);
    } else if (got == 0) {
      break;
    } else {
      // Counts the bytes received, since st_size may be out of date. With max_bytes 10 and 8 bytes
      // held, a read of 2 passes and a read of 3 is refused.
      if (data.size() + static_cast<std::size_t>(got) > max_bytes) refuse_size(max_bytes, path);
      data.append(chunk.data(), static_cast<std::size_t>(got));
    }
    // Reached after EINTR too, so the signal that broke off the read is handled before the retry.
    check_signals();
  }
  return data;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int write_all_at(int fd, std::string_view data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that makes no progress would be repeated for ever
    // The data and the offset advance together: if 4 of 10 bytes at offset 100 went out, the next
    // pass writes 6 at 104.
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

}  // namespace vt
