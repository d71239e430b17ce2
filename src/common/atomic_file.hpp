#pragma once
// New content for a file, written into a uniquely named file in the same folder and renamed over
// the target only once complete: readers see the old file or the whole new one, a link at the
// target is replaced rather than followed, and two writers never share a file. The temporary
// file is removed unless committed; one left by a process that was killed is removed by the next
// AtomicFile of the same target and suffix that sweeps.
#include <filesystem>
#include <string_view>

namespace vt {

struct AtomicFileOptions {
  // Flush the file to disk before the rename. Without it a write that fails still leaves nothing
  // under the target's name, but a power loss soon after the commit may leave an empty file.
  bool sync = true;
  // Remove abandoned temporary files of the same target first, which takes a scan of the folder.
  bool sweep = true;
};

class AtomicFile {
 public:
  enum class Step { Create, Owner, Write, Sync, Close, Rename };
  // What the members throw: the step that failed and its errno.
  struct Failure {
    Step step;
    int error;
  };

  // Creates ".<target's file name>.<16 hex digits><suffix>" beside `target` with `mode`, which
  // the umask narrows as for any file the user creates, and holds a lock on it until the commit.
  AtomicFile(const std::filesystem::path& target, std::string_view suffix, unsigned mode,
             AtomicFileOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Gives the file the owner `uid`, the group `gid` and the permission bits `mode` (exactly, the
  // umask aside), in place of those of its creator.
  void set_owner_and_mode(unsigned uid, unsigned gid, unsigned mode);
  void write(std::string_view data);
  // Flushes the file to disk (when syncing), renames it over the target and closes it. Without
  // syncing it is closed first, so that a failure the close reports still leaves the target as
  // it was (a sweeping writer of the same target may then take the file for abandoned, and the
  // rename fails).
  void commit();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  AtomicFileOptions options_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces the file at `path` by one holding `data` (created with `mode`, as above) through an
// AtomicFile. Throws the OS error of the step that failed about `path` (vt::raise_os_error).
void replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Gives the file that `path` leads to the content `data`, leaving exactly the files writable and
// refused that opening `path` for writing would. Symbolic links are followed and stay, in a
// sticky world-writable folder only as the kernel's protected-link rule lets them be (whatever
// this machine's setting); a dangling one gets its target created (when the target's folder
// exists). A file that this process may not open for writing is refused. A regular file is
// replaced through an AtomicFile in its own folder: an existing one keeps its owner and group,
// and its permission bits narrowed to `mode`; a new one is created with `mode`, narrowed by the
// umask. A file that this process may write but not replace so (its folder is closed to it, or
// the new file cannot get its owner and group) is written in place, as is anything that is no
// regular file (a device, a pipe); a pipe without a reader is refused rather than waited for. A
// regular file written in place is refused (ENOSPC) when its file system has fewer blocks free
// than `data` takes where the file has none (on one that writes every change to new blocks, as
// btrfs, all that `data` takes); else those blocks are reserved (fallocate) or, where the file
// system reserves nothing ahead, claimed by writing, before its first old byte changes, and the
// file is cut to the new length after the write: a file system that lacks the room leaves it as it
// was, and its room too. Throws the OS error of the step that failed about `path`
// (vt::raise_os_error).
void update_file(const std::filesystem::path& path, std::string_view data, unsigned mode,
                 AtomicFileOptions options = {});

}  // namespace vt
