#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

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

// A span of a file's bytes: [begin, end).
struct Span {
  off_t begin;
  off_t end;
};

// Reserves the blocks under `span` of the open regular file, its size and content left as they
// are, so that writing there cannot run out of room. Returns 0, EOPNOTSUPP where the file system
// reserves nothing ahead, or the errno (the reservation may then hold part of the span). (fallocate
// itself rather than posix_fallocate: where the file system lacks it, glibc's stand-in would read
// the file, which a descriptor opened only for writing refuses, and write zeros past its end.)
int reserve(int fd, Span span) {
  if (span.end <= span.begin) return 0;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, span.begin, span.end - span.begin) != 0) {
    if (errno == EINTR) continue;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }
  return 0;
}

// Frees the blocks under `span` of the open regular file, its size kept; the span reads as zeros
// afterwards. Returns 0, EOPNOTSUPP where the file system cannot free blocks inside a file, or the
// errno.
int give_back(int fd, Span span) {
  if (span.end <= span.begin) return 0;
  while (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, span.begin, span.end - span.begin) != 0) {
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

// Appends to `gaps` the spans of the open file's bytes [0, end) that no block holds, as FIEMAP maps
// the file once its pending writes are written out (blocks reserved ahead but never written count
// as held). Returns false where the file system does not map the file so.
bool unmapped_spans(int fd, off_t end, std::vector<Span>& gaps) {
  constexpr std::uint32_t kBatch = 64;
  std::vector<std::uint64_t> buffer((sizeof(fiemap) + kBatch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
  auto* const map = reinterpret_cast<fiemap*>(buffer.data());
  using Offset = decltype(fiemap_extent::fe_logical);
  auto at = static_cast<Offset>(0);
  const auto stop = static_cast<Offset>(end);
  while (at < stop) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = at;
    map->fm_length = stop - at;
    map->fm_extent_count = kBatch;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
    const Offset from = at;
    bool last = map->fm_mapped_extents == 0;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents && !last; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      const Offset first = std::min(extent.fe_logical, stop);
      if (first > at) gaps.push_back({static_cast<off_t>(at), static_cast<off_t>(first)});
      at = std::max(at, std::min<Offset>(extent.fe_logical + extent.fe_length, stop));
      last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0 || at == stop;
    }
    if (last) break;
    if (at == from) return false;  // a map that does not move on would be asked for again for ever
  }
  if (at < stop) gaps.push_back({static_cast<off_t>(at), end});
  return true;
}

// The same from SEEK_HOLE and SEEK_DATA, which also count blocks reserved ahead but never written
// as holes. A file system that keeps no track of holes reports none. Sets `reported` when a hole
// lies anywhere before `size`, the file's length (SEEK_HOLE finds one at the end of every file).
// Returns 0 or the errno.
int hole_spans(int fd, off_t end, off_t size, std::vector<Span>& gaps, bool& reported) {
  reported = false;
  for (off_t at = 0; at < end;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0) return at == 0 ? 0 : errno;  // no track of holes at all
    if (at == 0) reported = hole < size;
    if (hole >= end) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0 && errno != ENXIO) return errno;  // ENXIO: hole up to the end of the file
    data = data < 0 ? end : std::min(data, end);
    gaps.push_back({hole, data});
    at = data;
  }
  return 0;
}

// `bytes` rounded up to a whole number of blocks of `block` bytes.
off_t whole_blocks_up(off_t bytes, off_t block) { return (bytes / block + (bytes % block != 0)) * block; }

// The whole blocks of `block` bytes inside `gap`: a block that holds any data is the file's,
// although the hole after that data (the end of the file's last block past its length, for one)
// starts inside it.
Span whole_blocks(Span gap, off_t block) {
  const off_t begin = whole_blocks_up(gap.begin, block);
  return {begin, std::max(begin, gap.end / block * block)};
}

// How many of the bytes [0, end) of the file `old` (its fstat) hold no block, for a file system that
// reports its holes neither way: what its length exceeds its allocated bytes by, at most `end`.
// That count includes indirect blocks, so it can fall short.
off_t unreported_holes(const struct stat& old, off_t end) {
  const off_t allocated = static_cast<off_t>(old.st_blocks) * 512;
  return allocated < old.st_size ? std::min(end, old.st_size - allocated) : 0;
}

// Statfs types of file systems that write every change to new blocks (copy on write) that
// linux/magic.h does not name everywhere.
constexpr unsigned long kBcachefsMagic = 0xca451a4e;
constexpr unsigned long kZfsMagic = 0x2fc12fc1;

// Whether the open file's file system writes every change to new blocks, so that writing over
// the file's own bytes takes room too, which no reservation keeps.
bool writes_to_new_blocks(int fd) {
  struct statfs kind {};
  if (::fstatfs(fd, &kind) != 0) return false;
  const auto type = static_cast<unsigned long>(kind.f_type);
  return type == BTRFS_SUPER_MAGIC || type == kBcachefsMagic || type == NILFS_SUPER_MAGIC || type == kZfsMagic;
}

// Writes `data` over the open regular file `old` (its fstat) so that a failure leaves it as it was,
// byte for byte and in the room it holds. The blocks that the new text takes where the old file has
// none are found first: the holes under its head (with FIEMAP, else SEEK_HOLE/SEEK_DATA, to whole
// blocks) and those past the old end; on a file system that writes every change to new blocks, all
// of its blocks. Where fewer are free to this process, the save is refused before anything changes.
// Otherwise they are claimed before any old byte changes: each reserved or, where the file system
// reserves nothing ahead, written (zeros over a hole, which reads as zeros already; the new text's
// tail past the old end). A claim that still fails (the file system's own records needing blocks
// too, or another writer taking the room meanwhile) cuts the file back to its old length and frees
// what was reserved past it and the holes claimed so far, and the error is returned. Then the head
// is written over blocks that all exist, which takes no room (on a file system that writes every
// change to new blocks, no reservation holds the room, and another writer can still make that write
// fail part way), and the file is cut to the new length.
// Where the file system cannot free blocks inside a file, or reports no hole anywhere in the file
// although it has fewer bytes allocated than its length, the room of the holes is claimed past the
// new end instead and cut away just before the head is written. That claim can fall short: the
// count of allocated blocks includes indirect blocks, filling holes can take indirect blocks of its
// own, and another writer on the same file system may take the room while it is free again.
// A reader meanwhile sees the old text (with the new tail, and those zeros, after it), then a mix
// of the new head and the old text, then the new text. Returns 0 or the errno of the step that
// failed.
int write_regular_in_place(int fd, const struct stat& old, std::string_view data) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<off_t>::max() - old.st_size)) return EFBIG;
  const std::size_t head = std::min(data.size(), static_cast<std::size_t>(old.st_size));
  const auto covered = static_cast<off_t>(head);
  const off_t end = std::max(old.st_size, static_cast<off_t>(data.size()));
  struct statvfs volume {};
  const bool sized = ::fstatvfs(fd, &volume) == 0 && volume.f_frsize > 0;
  const off_t block = sized ? static_cast<off_t>(volume.f_frsize) : 1;
  // Up to a whole block: a hole under the head's last partial block is a whole free block.
  const off_t scanned = whole_blocks_up(covered, block);
  std::vector<Span> gaps;
  int error = 0;
  bool reported = unmapped_spans(fd, scanned, gaps);
  if (!reported) {
    gaps.clear();
    if ((error = hole_spans(fd, scanned, old.st_size, gaps, reported)) != 0) return error;
  }
  std::vector<Span> spans;
  for (const Span& gap : gaps) {
    if (const Span whole = whole_blocks(gap, block); whole.end > whole.begin) spans.push_back(whole);
  }
  gaps.swap(spans);
  // Where holes are reported, a file without any under the head has none there, whatever its
  // length exceeds its allocated bytes by: the holes lie past the head.
  off_t ahead = reported ? 0 : unreported_holes(old, covered);
  // Freeing the blocks of a hole changes nothing; where it fails, those of filled holes could not
  // be given back either.
  if (!gaps.empty() && give_back(fd, gaps.front()) != 0) {
    for (const Span& gap : gaps) ahead += std::min(gap.end, covered) - std::min(gap.begin, covered);
    gaps.clear();
  }
  if (sized && volume.f_blocks > 0) {  // a file system that counts no blocks tells nothing of its room
    const auto blocks = [block](off_t bytes) { return static_cast<std::uint64_t>(bytes / block + (bytes % block != 0)); };
    std::uint64_t needed = blocks(end) - blocks(old.st_size) + blocks(ahead);
    for (const Span& gap : gaps) needed += blocks(gap.end - gap.begin);
    if (writes_to_new_blocks(fd)) needed = blocks(static_cast<off_t>(data.size()));
    // Root may also take the blocks that the file system keeps back from other users.
    if ((::geteuid() == 0 ? volume.f_bfree : volume.f_bavail) < needed) return ENOSPC;
  }
  std::size_t claimed = 0;
  for (; error == 0 && claimed < gaps.size(); ++claimed) {
    const Span gap = gaps[claimed];
    error = reserve(fd, gap);
    // Zeros go no further than the old end, which stays where it is.
    if (error == EOPNOTSUPP) error = write_zeros_at(fd, gap.begin, std::min(gap.end, old.st_size) - gap.begin);
  }
  const std::string_view tail = data.substr(head);
  bool tail_written = false;
  if (error == 0 && (error = reserve(fd, {old.st_size, end})) == EOPNOTSUPP) {
    error = write_all_at(fd, tail, old.st_size);
    tail_written = true;
  }
  if (error == 0 && ahead && (error = reserve(fd, {end, end + ahead})) == EOPNOTSUPP) {
    error = write_zeros_at(fd, end, ahead);
  }
  if (error != 0) {
    cut(fd, old.st_size);
    // Not every file system frees what lies past the end when the length stays as it is.
    give_back(fd, {whole_blocks_up(old.st_size, block), whole_blocks_up(end + ahead, block)});
    for (std::size_t i = 0; i < claimed; ++i) give_back(fd, gaps[i]);
    return error;
  }
  if (ahead && (error = cut(fd, end)) != 0) return error;
  if ((error = write_all_at(fd, data.substr(0, tail_written ? head : data.size()), 0)) != 0) return error;
  return cut(fd, static_cast<off_t>(data.size()));
}

// Writes `data` into the open file itself, with writes that wait as ordinary ones do. A regular
// file (`regular` its fstat, null for anything else) is written so that a file system without
// the room leaves it as it was (write_regular_in_place). Returns 0 or the errno of the step that
// failed.
int write_in_place(Descriptor& file, const struct stat* regular, std::string_view data) {
  const int flags = ::fcntl(file.get(), F_GETFL);
  int error = 0;
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  if (error == 0) error = regular ? write_regular_in_place(file.get(), *regular, data) : write_all(file.get(), data);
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
