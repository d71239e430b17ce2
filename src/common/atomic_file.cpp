#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "common/os_files.hpp"

namespace vt {
namespace {

constexpr int kCreateRetries = 100;  // after a name clash

std::string random_tag() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

}  // namespace

AtomicFile::AtomicFile(const std::filesystem::path& target, std::string_view suffix, unsigned mode)
    : target_(target) {
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = ".";
    name.append(target_.filename().string()).append(".").append(random_tag()).append(suffix);
    path_ = target_.parent_path() / name;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd_ < 0 && (errno != EEXIST || attempt > kCreateRetries)) throw Failure{Step::Create, errno};
  }
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void AtomicFile::write(std::string_view data) {
  if (int error = write_all(fd_, data)) throw Failure{Step::Write, error};
}

void AtomicFile::commit() {
  if (::fsync(fd_) != 0) throw Failure{Step::Sync, errno};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Failure{Step::Close, errno};
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw Failure{Step::Rename, errno};
  committed_ = true;
}

}  // namespace vt
