#pragma once
// New content for a cache file, received into a uniquely named file in the cache file's own
// folder and renamed over it only when complete, so the previous copy stays usable until then
// and two processes never write into one file. Removed unless committed (Ctrl-C included).
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::model_store {

class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void write(std::string_view data);
  // Writes out, syncs and renames over the target.
  void commit();

  const std::filesystem::path& path() const { return path_; }

 private:
  void flush();
  void discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace vt::model_store
