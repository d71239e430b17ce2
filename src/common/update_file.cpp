#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string_view>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/os_files.hpp"

namespace vt {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows at most

// 0, or EACCES when open() would not follow the link at `link` (whose lstat is `info`) by the
// kernel's protected-link rule: in a sticky world-writable folder a link is followed only by its
// owner, or when the folder's owner owns it too. Applied whatever this machine's own setting
// (Debian turns the rule on), since the kernel never sees the links that this writer follows.
int protected_link_error(const std::filesystem::path& link, const struct stat& info) {
  // An invalid id changes nothing and returns the file-system uid, the one the kernel compares.
  const auto follower = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (info.st_uid == follower) return 0;
  const std::filesystem::path folder = link.has_parent_path() ? link.parent_path() : ".";
  struct stat shared {};
  if (::stat(folder.c_str(), &shared) != 0) return errno;
  constexpr mode_t kOpenToAll = S_ISVTX | S_IWOTH;
  if ((shared.st_mode & kOpenToAll) != kOpenToAll || shared.st_uid == info.st_uid) return 0;
  return EACCES;
}

// Where `path` leads when the links of its last component are followed as open() follows them:
// the first path on the way that is no link, or does not exist. Sets `error` to ELOOP after too
// many links, or to EACCES at a link that the protected-link rule does not let be followed.
std::filesystem::path link_target(std::filesystem::path path, int& error) {
  for (int hops = 0;; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    error = hops == kMaxLinks ? ELOOP : protected_link_error(path, info);
    if (error) return path;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) {
      error = ec.value();
      return path;
    }
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // 0 or the errno of the close.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reserves the space of the first `length` bytes of the open regular file, its size and content
// left as they are, so that writing them cannot run out of room. Returns 0, EOPNOTSUPP where the
// file system reserves no space ahead, or the errno of the reservation. (fallocate itself rather
// than posix_fallocate: where the file system lacks it, glibc's stand-in would read the file,
// which a descriptor opened only for writing refuses, and write zeros past its end.)
int reserve(int fd, std::size_t length) {
  if (length == 0) return 0;
  if (length > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }
  return 0;
}

// Cuts the open file to `length` bytes. Returns 0 or the errno.
int cut(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

constexpr char kZeros[64 << 10] = {};

// Writes `length` zero bytes into the open file from `offset` on, a bounded chunk at a time.
// Returns 0 or the errno of the write that failed.
int write_zeros_at(int fd, off_t offset, off_t length) {
  while (length > 0) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(length, sizeof kZeros));
    if (const int error = write_all_at(fd, std::string_view(kZeros, chunk), offset)) return error;
    offset += static_cast<off_t>(chunk);
    length -= static_cast<off_t>(chunk);
  }
  return 0;
}

// The offset of the open file's first hole, or `size` where it reports none before that (a file
// system that keeps no track of holes reports the whole file as data).
off_t first_hole(int fd, off_t size) {
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  return hole < 0 ? size : std::min(hole, size);
}

// Writes zeros over the holes of the open file from the one at `hole` up to `end`. They read as
// zeros already, so the content stays as it was, however far this gets, while the blocks that
// writing over them takes are claimed. Returns 0 or the errno of the step that failed.
int fill_holes(int fd, off_t hole, off_t end) {
  while (hole < end) {
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return errno;  // ENXIO: hole up to the end of the file
    data = data < 0 ? end : std::min(data, end);
    if (const int error = write_zeros_at(fd, hole, data - hole)) return error;
    if (data == end) break;
    if ((hole = ::lseek(fd, data, SEEK_HOLE)) < 0) return errno;
  }
  return 0;
}

// Writes `data` over the open regular file `old` (its fstat) where the file system reserves no
// space ahead, claiming the room by writing before any old byte changes. What lies past the old
// end (the new text's tail) is written first, at the old end; then the holes that the head will
// cover are filled with zeros. Where either fails, the file is cut back to its old length: it
// reads exactly as it did (holes filled so far keep their blocks), and the error is returned.
// Then the head is written over the old bytes, whose blocks all exist: that takes no room.
// Where the file system reports no holes but the file has fewer bytes allocated than its length,
// as many zero bytes (at most the head's length) follow the tail instead, to be cut away again
// just before the head is written. That claim can fall short: the count of allocated blocks
// includes indirect blocks, filling holes can take indirect blocks of its own, and another
// writer on the same file system may take the room while it is free again. A reader meanwhile
// sees the old text with the new tail (and those zeros) after it, then a mix of the new head
// and the old text, then the new text. Returns 0 or the errno of the step that failed.
int write_claiming_room(int fd, const struct stat& old, std::string_view data) {
  const std::size_t head = std::min(data.size(), static_cast<std::size_t>(old.st_size));
  const std::string_view tail = data.substr(head);
  const auto covered = static_cast<off_t>(head);
  const off_t end = old.st_size + static_cast<off_t>(tail.size());
  const off_t hole = first_hole(fd, old.st_size);
  const off_t allocated = static_cast<off_t>(old.st_blocks) * 512;
  const off_t unreported =
      hole == old.st_size && allocated < old.st_size ? std::min(covered, old.st_size - allocated) : 0;
  int error = write_all_at(fd, tail, old.st_size);
  if (error == 0) error = unreported ? write_zeros_at(fd, end, unreported) : fill_holes(fd, hole, covered);
  if (error != 0) {
    cut(fd, old.st_size);
    return error;
  }
  if (unreported && (error = cut(fd, end)) != 0) return error;
  return write_all_at(fd, data.substr(0, head), 0);
}

// Writes `data` into the open file itself, with writes that wait as ordinary ones do. A regular
// file (`regular` its fstat, null for anything else) gets the room of `data` reserved or claimed
// before its first byte changes and is cut to its length after the write, so that a file system
// without that much room leaves it as it was. Returns 0 or the errno of the step that failed.
int write_in_place(Descriptor& file, const struct stat* regular, std::string_view data) {
  const int flags = ::fcntl(file.get(), F_GETFL);
  int error = 0;
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  if (error == 0 && regular) {
    error = reserve(file.get(), data.size());
    if (error == EOPNOTSUPP) {
      error = write_claiming_room(file.get(), *regular, data);
    } else if (error == 0) {
      error = write_all(file.get(), data);
    }
    if (error == 0) error = cut(file.get(), static_cast<off_t>(data.size()));
  } else if (error == 0) {
    error = write_all(file.get(), data);
  }
  const int closed = file.close();
  return error != 0 ? error : closed;
}

// A replacement that this process may not make although it may write the file: its folder is
// closed to it, or the new file cannot be given the file's owner and group.
bool replacement_refused(const AtomicFile::Failure& failure) {
  if (failure.step == AtomicFile::Step::Create) return failure.error == EACCES || failure.error == EPERM;
  return failure.step == AtomicFile::Step::Owner && failure.error == EPERM;
}

}  // namespace

void update_file(const std::filesystem::path& path, std::string_view data, unsigned mode, AtomicFileOptions options) {
  const auto fail = [&path](int error) { raise_os_error(error, path.string()); };
  int error = 0;
  const std::filesystem::path target = link_target(path, error);
  if (error) fail(error);
  // Opened for writing, but not emptied, before anything else: a file that this process may not
  // open for writing is refused as opening it would be, whatever its folder allows.
  Descriptor file(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const bool exists = file.get() >= 0;
  struct stat existing {};
  if (!exists && errno != ENOENT) fail(errno);
  if (exists && ::fstat(file.get(), &existing) != 0) fail(errno);
  if (exists && !S_ISREG(existing.st_mode)) {
    if ((error = write_in_place(file, nullptr, data))) fail(error);
    return;
  }
  try {
    AtomicFile replacement(target, ".tmp", mode, options);
    if (exists) replacement.set_owner_and_mode(existing.st_uid, existing.st_gid, existing.st_mode & mode & 0777);
    replacement.write(data);
    replacement.commit();
    return;
  } catch (const AtomicFile::Failure& failure) {
    if (!exists || !replacement_refused(failure)) fail(failure.error);
  }
  if ((error = write_in_place(file, &existing, data))) fail(error);
}

}  // namespace vt
