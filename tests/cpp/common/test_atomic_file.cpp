/*
 * Exercises update_file, replace_file and AtomicFile on real files, links and pipes. Each test
 * starts with a new folder and a fixed umask, then compares contents, modes, owners and folder
 * listings, so a stray temporary or a lost link shows up. Inode numbers tell a file written in
 * place from one replaced by a new file. Cases about another user's rights fork a child that gives
 * up root and sends its error text back through a pipe; they are skipped when the tests do not run
 * as root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/os_files.hpp"

using namespace vt;
namespace fs = std::filesystem;

namespace {

// The ids are used as plain numbers, so no matching accounts have to exist on the machine.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kOther = 12345;  // a user who is neither root nor nobody

// A tmpfs of `size` mounted on `folder` (made when missing; root's, mode 0755) while it lives; none
// where this process may not mount.
class Tmpfs {
 public:
  Tmpfs(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + size + ",mode=0755";
    // A refused mount is recorded rather than failed, so a test can ask mounted() and skip itself
    // where mounting is not permitted.
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~Tmpfs() {
    // A lazy unmount succeeds even while something still holds the file system open. A Tmpfs local
    // to a test is destroyed before TearDown, so the mount is detached by the time the folder is
    // removed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }

  // Fills the file system with the file `name` until no block is left.
  void fill(const std::string& name) const {
    const int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // A partly successful write still returns a positive count and the loop goes on; only a write
    // that stores nothing ends it.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // errno is read before close, which could change it. Another error than a full disk would mean
    // that the disk was never filled.
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

class AtomicFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vt-atomic-" + std::to_string(::getpid()));
    // A crashed run with the same process id may have left its folder behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "real");
    // The umask is process-wide and decides the modes of new files, so it is fixed for the
    // expected values here and restored in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void put(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set after creation because the umask would narrow it at creation. That way
    // values such as 0666 or 0000 come out exactly.
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  static struct stat info(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, which the S_ISLNK checks rely on; stat would report the
    // target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  // An empty result means success. A failure must carry an errno and name the path the caller
  // passed, not a link's target or a temporary file.
  static std::string error_text(const fs::path& path, const std::string& data) {
    try {
      update_file(path, data, 0600);
    } catch (const Error& e) {
      EXPECT_NE(e.os_errno(), 0);
      EXPECT_EQ(e.filename(), path.string());
      return e.what();
    }
    return "";
  }
  // What update_file(path, data, 0600) raises in a child process that has become the user nobody
  // (group nogroup) for good: "" when it raises nothing.
  static std::string error_text_as_nobody(const fs::path& path, const std::string& data) {
    int channel[2];
    if (::pipe(channel) != 0) return "no pipe";
    // Giving up root for good cannot be undone, so it happens in a child and the test process
    // keeps its rights for the checks that follow.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(channel[0]);
      // The text starts out as a failure, so a child that could not change its user never looks
      // like a success.
      std::string text = "cannot become nobody";
      // The user id goes last, because without root the process may no longer change its groups.
      // Clearing the supplementary groups keeps root's group rights from deciding a case.
      if (::setgroups(0, nullptr) == 0 && ::setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
          ::setresuid(kNobody, kNobody, kNobody) == 0) {
        try {
          update_file(path, data, 0600);
          text.clear();
        } catch (const std::exception& e) {
          text = e.what();
        }
      }
      // The child then ends through _exit, which skips the rest of the test run and the fixture's
      // TearDown; otherwise it could delete the folder its parent is still using.
      write_all(channel[1], text);
      ::_exit(0);
    }
    ::close(channel[1]);
    std::string text = child < 0 ? "no child" : "";
    char buffer[512];
    // The end of the text is seen only once every write end is closed, which is why the parent
    // closes its own copy first. Reading comes before waitpid so that a child blocked on a full
    // pipe cannot stall both processes.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(channel[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return text;
  }
  static void make_folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    // An explicit chmod is needed because folder creation is narrowed by the umask: 01777 has to
    // keep its write bits for everyone.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static void make_link(const std::string& text, const fs::path& link, uid_t owner) {
    fs::create_symlink(text, link);
    // lchown changes the owner of the link itself, where chown would follow it to the target.
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  }
  static void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string refused(const fs::path& path) { return "[Errno 13] Permission denied: '" + path.string() + "'"; }

  // The names in the folder, sorted.
  static std::string listing(const fs::path& folder) {
    // A directory iterator has no fixed order, so the set sorts the names. Each name is followed
    // by a space, which gives "a b real " for three entries.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::string text;
    for (const auto& name : names) text += name + " ";
    return text;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

// The relative link text is resolved from the folder that holds the link. Both links must survive
// while the file at the end of the chain changes.
TEST_F(AtomicFiles, WritesTheTargetOfAChainOfLinksAndKeepsTheLinks) {
  put(root_ / "real" / "config.yaml", "old", 0644);
  fs::create_symlink("real/config.yaml", root_ / "middle");            // relative
  fs::create_symlink(root_ / "middle", root_ / "config.yaml");         // absolute
  update_file(root_ / "config.yaml", "new", 0600);
  EXPECT_TRUE(S_ISLNK(info(root_ / "config.yaml").st_mode));
  EXPECT_TRUE(S_ISLNK(info(root_ / "middle").st_mode));
  EXPECT_EQ(content(root_ / "real" / "config.yaml"), "new");
  // The old mode 0644 limited by the requested 0600 leaves 0600.
  EXPECT_EQ(info(root_ / "real" / "config.yaml").st_mode & 07777, 0600u);
  // A single name shows that no temporary file was left beside the target.
  EXPECT_EQ(listing(root_ / "real"), "config.yaml ");
  EXPECT_EQ(listing(root_), "config.yaml middle real ");
}

// The file is created where the link points, and the link is not replaced by a regular file.
TEST_F(AtomicFiles, DanglingLinkGetsItsTargetAsANewPrivateFile) {
  fs::create_symlink("real/new.yaml", root_ / "link.yaml");
  update_file(root_ / "link.yaml", "made", 0600);
  EXPECT_TRUE(S_ISLNK(info(root_ / "link.yaml").st_mode));
  EXPECT_EQ(content(root_ / "real" / "new.yaml"), "made");
  EXPECT_EQ(info(root_ / "real" / "new.yaml").st_mode & 07777, 0600u);
}

// Only the missing file may be created, not its folder. The message names the link because that is
// the path the caller passed.
TEST_F(AtomicFiles, DanglingLinkIntoAMissingFolderIsAnErrorAndMakesNothing) {
  fs::create_symlink("missing/new.yaml", root_ / "link.yaml");
  EXPECT_EQ(error_text(root_ / "link.yaml", "x"),
            "[Errno 2] No such file or directory: '" + (root_ / "link.yaml").string() + "'");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(S_ISLNK(info(root_ / "link.yaml").st_mode));
}

TEST_F(AtomicFiles, LinkLoopIsAnError) {
  fs::create_symlink("b", root_ / "a");
  fs::create_symlink("a", root_ / "b");
  EXPECT_EQ(error_text(root_ / "a", "x"),
            "[Errno 40] Too many levels of symbolic links: '" + (root_ / "a").string() + "'");
  EXPECT_EQ(listing(root_), "a b real ");
}

// The result is the old mode with the bits missing from the requested one removed: 0755 with 0666
// gives 0644, and 0400 with 0600 stays 0400.
TEST_F(AtomicFiles, ModeIsNeverLoosened) {
  struct Case {
    mode_t before, mode, after;
  };
  for (const Case& c : {Case{0400, 0600, 0400}, Case{0644, 0600, 0600}, Case{0640, 0666, 0640},
                        Case{0755, 0666, 0644}, Case{0000, 0600, 0000}}) {
    const fs::path path = root_ / "real" / "file";
    // Removing the file gives each case a new one, so the mode left by the case before has no
    // influence.
    fs::remove(path);
    put(path, "old", c.before);
    update_file(path, "new", c.mode);
    EXPECT_EQ(info(path).st_mode & 07777, c.after) << std::oct << c.before;
  }
}

TEST_F(AtomicFiles, NewFileGetsTheModeNarrowedByTheUmask) {
  update_file(root_ / "real" / "result.json", "[]", 0666);
  // 0666 without the umask bits 022 is 0644.
  EXPECT_EQ(info(root_ / "real" / "result.json").st_mode & 07777, 0644u);
  EXPECT_EQ(content(root_ / "real" / "result.json"), "[]");
}

TEST_F(AtomicFiles, ExistingFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner takes root";
  const fs::path path = root_ / "real" / "config.yaml";
  put(path, "old", 0640);
  // Owner and group differ from each other and from root, so swapped or forgotten ids would be
  // noticed.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
  update_file(path, "new", 0600);
  const struct stat st = info(path);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(content(path), "new");
}

TEST_F(AtomicFiles, PipeIsWrittenInPlaceAndOneWithoutReaderIsRefused) {
  const fs::path fifo = root_ / "real" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This call has to come before a reader exists: opening a pipe for writing without blocking then
  // fails with errno 6 instead of waiting.
  EXPECT_EQ(error_text(fifo, "x"), "[Errno 6] No such device or address: '" + fifo.string() + "'");
  // Without O_NONBLOCK this open would wait for a writer that only starts on a later line of the
  // same thread.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  update_file(fifo, "through", 0600);
  char buffer[16] = {};
  // The seven bytes of "through" wait in the pipe's buffer until they are read. The zeroed array
  // of 16 also supplies the end of the string.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "through");
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(info(fifo).st_mode));
  EXPECT_EQ(listing(root_ / "real"), "pipe ");
}

TEST_F(AtomicFiles, FolderIsAnError) {
  EXPECT_EQ(error_text(root_ / "real", "x"), "[Errno 21] Is a directory: '" + (root_ / "real").string() + "'");
}

// The counterpart of update_file: here the link itself gives way to a regular file and its old
// target keeps its text.
TEST_F(AtomicFiles, ReplaceFileStillReplacesALinkRatherThanFollowingIt) {
  put(root_ / "real" / "target", "kept", 0644);
  fs::create_symlink("real/target", root_ / "server.pid");
  replace_file(root_ / "server.pid", "123", 0666);
  EXPECT_TRUE(S_ISREG(info(root_ / "server.pid").st_mode));
  EXPECT_EQ(content(root_ / "server.pid"), "123");
  EXPECT_EQ(content(root_ / "real" / "target"), "kept");
}

TEST_F(AtomicFiles, UnsyncedCommitLeavesTheWholeFileAndNoTemporary) {
  const fs::path path = root_ / "real" / "1_full.jpg";
  {
    AtomicFile file(path, ".tmp", 0666, {.sync = false, .sweep = false});
    file.write("picture");
    // Until commit, the text lives under a temporary name and the final name does not exist.
    EXPECT_FALSE(fs::exists(path));
    file.commit();
  }
  EXPECT_EQ(content(path), "picture");
  {
    // Leaving the scope without commit drops the half-written text and its temporary file, and the
    // picture from the first block stays.
    AtomicFile unfinished(path, ".tmp", 0666, {.sync = false, .sweep = false});
    unfinished.write("half");
  }
  EXPECT_EQ(content(path), "picture");
  EXPECT_EQ(listing(root_ / "real"), "1_full.jpg ");
}

// Linux has a rule for protected links: in a folder that is both sticky and writable by all, a
// link is followed only when it belongs to the follower or to the folder's owner. The follower
// here is root, so a link of kOther in root's folder is refused. Dropping either folder property
// lifts the restriction.
TEST_F(AtomicFiles, LinkInAStickyWorldWritableFolderIsFollowedOnlyAsTheKernelRuleAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link another owner takes root";
  struct Case {
    mode_t folder_mode;
    uid_t folder_owner, link_owner;
    bool followed;
  };
  const Case cases[] = {
      {01777, 0, kOther, false},      // another user's link, as in /tmp
      {01777, 0, 0, true},            // the writer's own
      {01777, kOther, kOther, true},  // the folder owner's
      {0777, 0, kOther, true},        // not sticky
      {01775, 0, kOther, true},       // not writable by all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.folder_mode << std::dec << " " << c.folder_owner << " "
                                    << c.link_owner);
    // Every case changes the files, the folder mode or the owners, so the tree is rebuilt from
    // nothing.
    fs::remove_all(root_);
    fs::create_directories(root_ / "real");
    put(root_ / "real" / "config.yaml", "old", 0644);
    make_folder(root_ / "shared", c.folder_mode, c.folder_owner);
    make_link((root_ / "real" / "config.yaml").string(), root_ / "shared" / "config.yaml", c.link_owner);
    make_link("../real/new.yaml", root_ / "shared" / "new.yaml", c.link_owner);  // dangling
    const std::string existing = error_text(root_ / "shared" / "config.yaml", "new");
    const std::string dangling = error_text(root_ / "shared" / "new.yaml", "made");
    if (c.followed) {
      // The joined text is empty only if both updates succeeded.
      EXPECT_EQ(existing + dangling, "");
      EXPECT_EQ(content(root_ / "real" / "config.yaml"), "new");
      EXPECT_EQ(content(root_ / "real" / "new.yaml"), "made");
    } else {
      EXPECT_EQ(existing, refused(root_ / "shared" / "config.yaml"));
      EXPECT_EQ(dangling, refused(root_ / "shared" / "new.yaml"));
      EXPECT_EQ(content(root_ / "real" / "config.yaml"), "old");
      // The untouched mode and text show that a refusal comes before anything in the target is
      // changed.
      EXPECT_EQ(info(root_ / "real" / "config.yaml").st_mode & 07777, 0644u);
      EXPECT_EQ(listing(root_ / "real"), "config.yaml ");
    }
    EXPECT_EQ(listing(root_ / "shared"), "config.yaml new.yaml ");
  }
}

// The first link is root's own in an ordinary folder and passes; the second, inside the sticky
// folder, belongs to another user and stops the update. The error still names the first link, the
// path that was asked for.
TEST_F(AtomicFiles, EveryLinkOfAChainIsHeldToTheRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link another owner takes root";
  put(root_ / "real" / "config.yaml", "old", 0644);
  make_folder(root_ / "shared", 01777);
  make_link("../real/config.yaml", root_ / "shared" / "next", kOther);
  make_link("shared/next", root_ / "config.yaml", 0);
  EXPECT_EQ(error_text(root_ / "config.yaml", "new"), refused(root_ / "config.yaml"));
  EXPECT_EQ(content(root_ / "real" / "config.yaml"), "old");
}

TEST_F(AtomicFiles, LinksThatNobodyMayFollowInAStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  // The child has to pass through this folder as nobody, so its mode is set explicitly.
  make_folder(root_, 0755);
  make_folder(root_ / "real", 0755, kNobody);
  make_folder(root_ / "shared", 01777);
  put(root_ / "real" / "config.yaml", "old", 0600);
  own(root_ / "real" / "config.yaml", kNobody, kNogroup, 0600);
  // Nobody's own link passes because the follower owns it, and root's passes because root owns the
  // folder. The refused owner comes last, so the text written through root's link must still be
  // there at the end.
  for (const auto& [owner, followed] : {std::pair{kNobody, true}, {0u, true}, {kOther, false}}) {
    SCOPED_TRACE(owner);
    const fs::path link = root_ / "shared" / ("link-" + std::to_string(owner));
    make_link("../real/config.yaml", link, owner);
    const std::string text = "by link of " + std::to_string(owner);
    EXPECT_EQ(error_text_as_nobody(link, text), followed ? "" : refused(link));
    if (followed) {
      EXPECT_EQ(content(root_ / "real" / "config.yaml"), text);
    }
  }
  EXPECT_EQ(content(root_ / "real" / "config.yaml"), "by link of 0");
}

// Whether nobody may write follows the file's own permissions; how it is written depends on the
// folder. Replacement needs the right to create and rename there, and a sticky folder forbids
// renaming over another user's file. A read-only file is refused even though its owner could
// replace it through the folder.
TEST_F(AtomicFiles, NobodyWritesWhatOpeningForWritingAllowsAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* outcome;  // "in place", "replaced" or "refused"
  };
  const Case cases[] = {
      {"root's, group-writable, in a sticky folder", 01777, 0, kNogroup, 0664, "in place"},
      {"root's, group-writable, in a closed folder", 0755, 0, kNogroup, 0664, "in place"},
      {"root's, world-writable, in a sticky folder", 01777, 0, 0, 0666, "in place"},
      {"nobody's, writable, in a closed folder", 0755, kNobody, kNogroup, 0644, "in place"},
      {"nobody's, writable, in a sticky folder", 01777, kNobody, kNogroup, 0644, "replaced"},
      {"nobody's, read-only", 01777, kNobody, kNogroup, 0400, "refused"},
      {"root's, readable by all", 01777, 0, 0, 0644, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    make_folder(root_, 0755);
    make_folder(root_ / "real", c.folder_mode);
    const fs::path path = root_ / "real" / "config.yaml";
    put(path, "old", 0600);
    own(path, c.uid, c.gid, c.mode);
    const struct stat before = info(path);
    const std::string outcome = c.outcome;
    EXPECT_EQ(error_text_as_nobody(path, "new"), outcome == "refused" ? refused(path) : "");
    const struct stat after = info(path);
    EXPECT_EQ(content(path), outcome == "refused" ? "old" : "new");
    // A replacement is written while the old file still exists, so the two cannot share an inode
    // number.
    EXPECT_EQ(after.st_ino == before.st_ino, outcome != "replaced");
    EXPECT_EQ(after.st_uid, c.uid);
    EXPECT_EQ(after.st_gid, c.gid);
    // Writing in place keeps the mode, such as 0664. A replacement gets the old mode limited by
    // the requested one, so 0644 with 0600 becomes 0600.
    EXPECT_EQ(after.st_mode & 07777, outcome == "replaced" ? c.mode & 0600 : c.mode);
    EXPECT_EQ(listing(root_ / "real"), "config.yaml ");
  }
}

TEST_F(AtomicFiles, InPlaceWriteLeavesExactlyTheNewText) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
  make_folder(root_, 0755);
  make_folder(root_ / "real", 0755);
  // Root's, writable by all, in root's folder: nobody writes it in place.
  const fs::path path = root_ / "real" / "config.yaml";
  put(path, "a longer old text\n", 0666);
  const ino_t inode = info(path).st_ino;
  // The texts shrink, grow, become empty and grow again. After "short\n" the 18 bytes of the first
  // text must be cut to 6, or its tail would remain.
  for (const std::string text : {"short\n", "a text longer than the old one\n", "", "end\n"}) {
    EXPECT_EQ(error_text_as_nobody(path, text), "");
    EXPECT_EQ(content(path), text);
  }
  EXPECT_EQ(info(path).st_ino, inode);
}

TEST_F(AtomicFiles, InPlaceWriteOnAFullFileSystemLeavesTheFileAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user and mounting take root";
  make_folder(root_, 0755);
  // The mounted folder belongs to root with mode 0755, so nobody cannot create a temporary file in
  // it. The small size makes it quick to fill.
  Tmpfs disk(root_ / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  // Root's, writable by all, in root's folder: nobody writes it in place.
  const fs::path path = root_ / "disk" / "server_config.yaml";
  std::string old_text = "mmc:\n  backend: local\n";
  while (old_text.size() < 10000) old_text += "# a line of the old text\n";
  put(path, old_text, 0666);
  const ino_t inode = info(path).st_ino;
  // The old file is written first and keeps its blocks, and the filler takes the rest. With
  // 4096-byte pages the old text holds 3 of them, while the new one needs at least 16.
  disk.fill("filler");
  std::string new_text = "server:\n  port: 8001\n";
  while (new_text.size() < 64 * 1024) new_text += "# a line of the new text, which needs more room\n";

  EXPECT_EQ(error_text_as_nobody(path, new_text), "[Errno 28] No space left on device: '" + path.string() + "'");
  const std::string left = content(path);
  // Comparing inside EXPECT_TRUE keeps a failure report to a length and 24 characters instead of
  // printing both long texts.
  EXPECT_TRUE(left == old_text) << "the file holds " << left.size() << " bytes, from \"" << left.substr(0, 24) << "\"";
  // A text that fits in the file's own room is written all the same, and cut to its length.
  EXPECT_EQ(error_text_as_nobody(path, "mmc: {}\n"), "");
  EXPECT_EQ(content(path), "mmc: {}\n");
  // With the filler gone there is room, and the text refused before now goes into the same file,
  // as the unchanged inode shows.
  fs::remove(root_ / "disk" / "filler");
  EXPECT_EQ(error_text_as_nobody(path, new_text), "");
  EXPECT_TRUE(content(path) == new_text);
  EXPECT_EQ(info(path).st_ino, inode);
  EXPECT_EQ(listing(root_ / "disk"), "server_config.yaml ");
}

}  // namespace
