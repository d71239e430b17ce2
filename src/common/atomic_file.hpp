#pragma once
// New content for a file, written into a uniquely named file in the same folder and renamed over
// the target only once complete and on disk: readers see the old file or the whole new one, and
// two writers never share a file. The temporary file is removed unless committed.
#include <filesystem>
#include <string_view>

namespace vt {

class AtomicFile {
 public:
  enum class Step { Create, Write, Sync, Close, Rename };
  // What the members throw: the step that failed and its errno.
  struct Failure {
    Step step;
    int error;
  };

  // Creates ".<target's file name>.<16 hex digits><suffix>" beside `target` with `mode`, which
  // the umask narrows as for any file the user creates.
  AtomicFile(const std::filesystem::path& target, std::string_view suffix, unsigned mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // Flushes the file to disk, closes it and renames it over the target.
  void commit();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace vt
