#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"

using namespace vt;
namespace fs = std::filesystem;

namespace {

class AtomicFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vt-atomic-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "real");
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
    fs::permissions(path, static_cast<fs::perms>(mode));
  }
  static struct stat info(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  static std::string error_text(const fs::path& path, const std::string& data) {
    try {
      update_file(path, data, 0600);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OS);
      return e.what();
    }
    return "";
  }
  // The names in the folder, sorted.
  static std::string listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::string text;
    for (const auto& name : names) text += name + " ";
    return text;
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFiles, WritesTheTargetOfAChainOfLinksAndKeepsTheLinks) {
  put(root_ / "real" / "config.yaml", "old", 0644);
  fs::create_symlink("real/config.yaml", root_ / "middle");            // relative
  fs::create_symlink(root_ / "middle", root_ / "config.yaml");         // absolute
  update_file(root_ / "config.yaml", "new", 0600);
  EXPECT_TRUE(S_ISLNK(info(root_ / "config.yaml").st_mode));
  EXPECT_TRUE(S_ISLNK(info(root_ / "middle").st_mode));
  EXPECT_EQ(content(root_ / "real" / "config.yaml"), "new");
  EXPECT_EQ(info(root_ / "real" / "config.yaml").st_mode & 07777, 0600u);
  EXPECT_EQ(listing(root_ / "real"), "config.yaml ");
  EXPECT_EQ(listing(root_), "config.yaml middle real ");
}

TEST_F(AtomicFiles, DanglingLinkGetsItsTargetAsANewPrivateFile) {
  fs::create_symlink("real/new.yaml", root_ / "link.yaml");
  update_file(root_ / "link.yaml", "made", 0600);
  EXPECT_TRUE(S_ISLNK(info(root_ / "link.yaml").st_mode));
  EXPECT_EQ(content(root_ / "real" / "new.yaml"), "made");
  EXPECT_EQ(info(root_ / "real" / "new.yaml").st_mode & 07777, 0600u);
}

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

TEST_F(AtomicFiles, ModeIsNeverLoosened) {
  struct Case {
    mode_t before, mode, after;
  };
  for (const Case& c : {Case{0400, 0600, 0400}, Case{0644, 0600, 0600}, Case{0640, 0666, 0640},
                        Case{0755, 0666, 0644}, Case{0000, 0600, 0000}}) {
    const fs::path path = root_ / "real" / "file";
    fs::remove(path);
    put(path, "old", c.before);
    update_file(path, "new", c.mode);
    EXPECT_EQ(info(path).st_mode & 07777, c.after) << std::oct << c.before;
  }
}

TEST_F(AtomicFiles, NewFileGetsTheModeNarrowedByTheUmask) {
  update_file(root_ / "real" / "result.json", "[]", 0666);
  EXPECT_EQ(info(root_ / "real" / "result.json").st_mode & 07777, 0644u);
  EXPECT_EQ(content(root_ / "real" / "result.json"), "[]");
}

TEST_F(AtomicFiles, ExistingFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner takes root";
  const fs::path path = root_ / "real" / "config.yaml";
  put(path, "old", 0640);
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
  EXPECT_EQ(error_text(fifo, "x"), "[Errno 6] No such device or address: '" + fifo.string() + "'");
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  update_file(fifo, "through", 0600);
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "through");
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(info(fifo).st_mode));
  EXPECT_EQ(listing(root_ / "real"), "pipe ");
}

TEST_F(AtomicFiles, FolderIsAnError) {
  EXPECT_EQ(error_text(root_ / "real", "x"), "[Errno 21] Is a directory: '" + (root_ / "real").string() + "'");
}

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
    EXPECT_FALSE(fs::exists(path));
    file.commit();
  }
  EXPECT_EQ(content(path), "picture");
  {
    AtomicFile unfinished(path, ".tmp", 0666, {.sync = false, .sweep = false});
    unfinished.write("half");
  }
  EXPECT_EQ(content(path), "picture");
  EXPECT_EQ(listing(root_ / "real"), "1_full.jpg ");
}

}  // namespace
