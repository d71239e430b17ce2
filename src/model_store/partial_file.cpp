#include "model_store/partial_file.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/os_files.hpp"

namespace vt::model_store {
namespace {

constexpr size_t kBufferSize = 1 << 20;

[[noreturn]] void raise_os(const std::string& what, int error) {
  raise(ErrorKind::OS, what + ": " + std::strerror(error));
}

std::string random_tag() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return text;
}

}  // namespace

PartialFile::PartialFile(const std::filesystem::path& target) : target_(target) {
  for (int attempt = 0; fd_ < 0; ++attempt) {
    std::string name = ".";
    name.append(target_.filename().string()).append(".").append(random_tag()).append(".part");
    path_ = target_.parent_path() / name;
    // Mode 0666 lets the umask decide, as for any file the user creates.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno != EEXIST || attempt > 100)) raise_os("Cannot create download file", errno);
  }
  buffer_.reserve(kBufferSize);
}

PartialFile::~PartialFile() {
  if (!committed_) discard();
}

void PartialFile::write(std::string_view data) {
  if (buffer_.size() + data.size() > kBufferSize) flush();
  if (data.size() >= kBufferSize) {
    buffer_.assign(data);
    flush();
  } else {
    buffer_.append(data);
  }
}

void PartialFile::flush() {
  if (int error = write_all(fd_, buffer_)) raise_os("Cannot write download file", error);
  buffer_.clear();
}

void PartialFile::commit() {
  // Syncing a large download can take seconds: other Python threads run meanwhile.
  std::optional<pybind11::gil_scoped_release> released;
  if (Py_IsInitialized() && PyGILState_Check()) released.emplace();
  flush();
  if (::fsync(fd_) != 0) raise_os("Cannot write download file", errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) raise_os("Cannot write download file", errno);
  if (::rename(path_.c_str(), target_.c_str()) != 0) raise_os("Cannot replace cached file", errno);
  committed_ = true;
}

void PartialFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace vt::model_store
