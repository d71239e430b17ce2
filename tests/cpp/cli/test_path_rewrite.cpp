/*
 * Checks which command lines get the word "read" inserted before their first argument, and the
 * order of the command words. Whether a plain word counts as an image depends on what exists on
 * disk, so the table runs inside a temporary folder with known entries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/command_tree.hpp"
#include "cli/path_rewrite.hpp"

namespace fs = std::filesystem;
using vt::cli::is_image_path_line;
using vt::cli::rewrite_image_path;

namespace {

// The working folder belongs to the whole process, so it is saved here and put back after each
// test. The process id in the folder's name keeps parallel runs apart.
class InTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    folder_ = fs::temp_directory_path() / ("vt-cli-rewrite-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Leaving the folder comes before deleting it; otherwise the process would be left in a folder
    // that no longer exists and later relative paths would fail.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  fs::path previous_, folder_;
};

}  // namespace

TEST_F(InTempFolder, RewriteTable) {
  // "photo" and "shots" are rewritten only because they exist here, while "nothing" has the same
  // plain form and is left alone.
  std::ofstream("photo").put('x');
  fs::create_directory("shots");
  // Files named after the commands prove that a command word wins over an existing file of that
  // name.
  for (const char* word : {"read", "version", "server", "model-info", "gpu-info", "gpu-setup",
                           "mmc-setup", "mmc-backend", "mmc-uninstall"})
    std::ofstream(word).put('x');

  struct Case {
    std::vector<std::string> argv;
    bool rewritten;
  };
  // An image suffix, a slash, a backslash or a wildcard is enough without any such file on disk.
  // An option in first place blocks the rewrite, even with an image name behind it.
  const Case cases[] = {
      {{"vt-anpr"}, false},
      {{"vt-anpr", "car.jpg"}, true},
      {{"vt-anpr", "car.jpg", "--backend", "cuda"}, true},
      {{"vt-anpr", "dir/car"}, true},
      {{"vt-anpr", "C:\\shots"}, true},
      {{"vt-anpr", "*.jpg"}, true},
      {{"vt-anpr", "photo"}, true},
      {{"vt-anpr", "shots"}, true},
      {{"vt-anpr", "nothing"}, false},
      {{"vt-anpr", ""}, false},
      {{"vt-anpr", "-h"}, false},
      {{"vt-anpr", "--backend", "car.jpg"}, false},
      {{"vt-anpr", "read", "car.jpg"}, false},
      {{"vt-anpr", "version"}, false},
      {{"vt-anpr", "server"}, false},
      {{"vt-anpr", "model-info"}, false},
      {{"vt-anpr", "gpu-info"}, false},
      {{"vt-anpr", "gpu-setup"}, false},
      {{"vt-anpr", "mmc-setup"}, false},
      {{"vt-anpr", "mmc-backend"}, false},
      {{"vt-anpr", "mmc-uninstall"}, false},
  };
  for (const auto& c : cases) {
    // The rewrite changes its argument in place, so it works on a copy and the original stays for
    // comparison.
    auto argv = c.argv;
    EXPECT_EQ(rewrite_image_path(argv), c.rewritten) << (c.argv.size() > 1 ? c.argv[1] : "");
    if (c.rewritten) {
      ASSERT_EQ(argv.size(), c.argv.size() + 1);
      EXPECT_EQ(argv[1], "read");
      // {"vt-anpr", "car.jpg"} becomes {"vt-anpr", "read", "car.jpg"}: everything after the
      // inserted word must equal the original from index 1 on.
      EXPECT_TRUE(std::equal(argv.begin() + 2, argv.end(), c.argv.begin() + 1));
    } else {
      EXPECT_EQ(argv, c.argv);
    }
  }
}

TEST(CommandTree, NineCommandWordsInDeclaredOrder) {
  EXPECT_EQ(vt::cli::command_words(),
            (std::vector<std::string>{"gpu-info", "gpu-setup", "model-info", "version", "mmc-setup",
                                      "mmc-backend", "mmc-uninstall", "read", "server"}));
}
