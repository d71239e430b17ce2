#pragma once
// New content for a cache file, received into a uniquely named file in the cache file's own
// folder and renamed over it only when complete, so the previous copy stays usable until then
// and two processes never write into one file. Removed unless committed (Ctrl-C included).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/atomic_file.hpp"

namespace vt::model_store {

class PartialFile {
 public:
  // Failures throw the OS error of the step (vt::raise_os_error), naming the target when it is
  // created or replaced.
  explicit PartialFile(const std::filesystem::path& target);

  void write(std::string_view data);
  // Writes out, syncs and renames over the target.
  void commit();

  const std::filesystem::path& path() const { return file_.path(); }

 private:
  void flush();

  std::filesystem::path target_;
  AtomicFile file_;
  std::string buffer_;
};

}  // namespace vt::model_store
