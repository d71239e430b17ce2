#pragma once
// New content for a file, written into a uniquely named file in the same folder and renamed over
// the target only once complete and on disk: readers see the old file or the whole new one, a
// link at the target is replaced rather than followed, and two writers never share a file. The
// temporary file is removed unless committed; one left by a process that was killed is removed
// by the next AtomicFile of the same target and suffix.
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
  // the umask narrows as for any file the user creates, and holds a lock on it until the commit
  // (abandoned files of the same pattern, which no process holds, are removed first).
  AtomicFile(const std::filesystem::path& target, std::string_view suffix, unsigned mode);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // Flushes the file to disk, renames it over the target and closes it.
  void commit();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces the file at `path` by one holding `data` (created with `mode`, as above) through an
// AtomicFile. Throws vt::Error(OS) with the text Python gives an OSError about the file.
void replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

}  // namespace vt
