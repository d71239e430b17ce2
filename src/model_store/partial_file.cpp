#include "model_store/partial_file.hpp"

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace vt::model_store {
namespace {

constexpr size_t kBufferSize = 1 << 20;

// Mode 0666 lets the umask decide, as for any file the user creates. A failure names the cached
// file, as opening it for writing would.
AtomicFile create(const std::filesystem::path& target) try {
  return AtomicFile(target, ".part", 0666);
} catch (const AtomicFile::Failure& failure) {
  raise_os_error(failure.error, target.string());
}

}  // namespace

PartialFile::PartialFile(const std::filesystem::path& target) : target_(target), file_(create(target)) {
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
    raise_os_error(failure.error);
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
    if (failure.step == AtomicFile::Step::Rename) raise_os_error(failure.error, target_.string());
    raise_os_error(failure.error);
  }
}

}  // namespace vt::model_store
