#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "common/errors.hpp"
#include "common/os_files.hpp"

namespace vt {
namespace {

constexpr int kCreateRetries = 100;  // after a name clash
constexpr std::size_t kTagLength = 16;

std::string random_tag() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[kTagLength + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

std::string temporary_prefix(const std::filesystem::path& target) {
  std::string prefix = ".";
  prefix.append(target.filename().string()).append(".");
  return prefix;
}

bool is_temporary_name(const std::string& name, const std::string& prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kTagLength + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kTagLength; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files of `target` that no living writer holds: a writer keeps its file
// locked from creation to commit, so an unlocked one was left by a process that was killed.
void remove_abandoned(const std::filesystem::path& target, std::string_view suffix) {
  const std::string prefix = temporary_prefix(target);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name, prefix, suffix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(it->path().c_str(), &named) == 0 && same_file(held, named)) {
      ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target, std::string_view suffix, unsigned mode,
                       AtomicFileOptions options)
    : target_(target), options_(options) {
  if (options_.sweep) remove_abandoned(target_, suffix);
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = temporary_prefix(target_);
    name.append(random_tag()).append(suffix);
    path_ = target_.parent_path() / name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ < 0) {
      if (errno != EEXIST || attempt > kCreateRetries) throw Failure{Step::Create, errno};
      continue;
    }
    // Held until the commit, so that others can tell this file from an abandoned one. Should
    // another process have taken it for abandoned in the instant before the lock, start over.
    if (::flock(fd_, LOCK_EX) != 0) {
      const int error = errno;
      ::close(fd_);
      ::unlink(path_.c_str());
      throw Failure{Step::Create, error};
    }
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || !same_file(held, named)) {
      ::close(fd_);
      fd_ = -1;
      if (attempt > kCreateRetries) throw Failure{Step::Create, EAGAIN};
    }
  }
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void AtomicFile::set_owner_and_mode(unsigned uid, unsigned gid, unsigned mode) {
  struct stat own {};
  if (::fstat(fd_, &own) != 0) throw Failure{Step::Owner, errno};
  // The owner first: a change of owner may clear mode bits.
  if ((own.st_uid != uid || own.st_gid != gid) && ::fchown(fd_, uid, gid) != 0) throw Failure{Step::Owner, errno};
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) throw Failure{Step::Owner, errno};
}

void AtomicFile::write(std::string_view data) {
  if (int error = write_all(fd_, data)) throw Failure{Step::Write, error};
}

void AtomicFile::commit() {
  if (!options_.sync) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw Failure{Step::Close, errno};
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw Failure{Step::Rename, errno};
    committed_ = true;
    return;
  }
  if (::fsync(fd_) != 0) throw Failure{Step::Sync, errno};
  // Renamed while still open and locked, so that it never looks abandoned under its own name.
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw Failure{Step::Rename, errno};
  committed_ = true;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Failure{Step::Close, errno};
}

void replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  try {
    AtomicFile file(path, ".tmp", mode);
    file.write(data);
    file.commit();
  } catch (const AtomicFile::Failure& failure) {
    raise_os_error(failure.error, path.string());
  }
}

}  // namespace vt
