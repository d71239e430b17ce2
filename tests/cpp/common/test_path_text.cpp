#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/path_text.hpp"

using namespace vt;

TEST(PathText, NormalisesLikePathlib) {
  EXPECT_EQ(normalise_path("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(normalise_path("a/../b"), "a/../b");
  EXPECT_EQ(normalise_path(""), ".");
  EXPECT_EQ(normalise_path("///x"), "/x");
  EXPECT_EQ(normalise_path("//x"), "//x");
  EXPECT_EQ(join_path("/home/u/", ".vantrel"), "/home/u/.vantrel");
  EXPECT_EQ(join_path("", "vantrel"), "vantrel");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(parent_path("/a/b/c.db"), "/a/b");
  EXPECT_EQ(parent_path("c.db"), ".");
  EXPECT_EQ(parent_path("/c.db"), "/");
}

TEST(MakeDirs, MakesEveryMissingFolderAndNamesTheOneInTheWay) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vt-make-dirs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  make_dirs(root.string() + "//a/./b/");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  make_dirs((root / "a" / "b").string());  // an existing folder is fine
  std::ofstream(root / "file") << "x";
  try {
    make_dirs((root / "file" / "sub").string());
    ADD_FAILURE() << "a file in the way must fail";
  } catch (const vt::Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OS);
    EXPECT_EQ(std::string(e.what()), "[Errno 17] File exists: '" + (root / "file").string() + "'");
  }
  fs::remove_all(root);
}
