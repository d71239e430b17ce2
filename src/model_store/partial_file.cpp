#include "model_store/partial_file.hpp"

#include <cstring>

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace vt::model_store {
namespace {

constexpr size_t kBufferSize = 1 << 20;

[[noreturn]] void raise_os(const std::string& what, int error) {
  raise(ErrorKind::OS, what + ": " + std::strerror(error));
}

// Mode 0666 lets the umask decide, as for any file the user creates.
AtomicFile create(const std::filesystem::path& target) try {
  return AtomicFile(target, ".part", 0666);
} catch (const AtomicFile::Failure& failure) {
  raise_os("Cannot create download file", failure.error);
}

}  // namespace

PartialFile::PartialFile(const std::filesystem::path& target) : file_(create(target)) {
  buffer_.reserve(kBufferSize);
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
  try {
    file_.write(buffer_);
  } catch (const AtomicFile::Failure& failure) {
    raise_os("Cannot write download file", failure.error);
  }
  buffer_.clear();
}

void PartialFile::commit() {
  // Syncing a large download can take seconds: other Python threads run meanwhile.
  GilReleaseIfHeld released;
  flush();
  try {
    file_.commit();
  } catch (const AtomicFile::Failure& failure) {
    raise_os(failure.step == AtomicFile::Step::Rename ? "Cannot replace cached file" : "Cannot write download file",
             failure.error);
  }
}

}  // namespace vt::model_store
