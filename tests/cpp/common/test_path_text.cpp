/*
 * Checks the textual path helpers against pathlib's rules without touching the disk, then runs
 * folder creation in a real temporary tree. The folder test covers nested creation, repetition on
 * an existing folder, and failures caused by a plain file in the way.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/path_text.hpp"

using namespace vt;

TEST(PathText, NormalisesLikePathlib) {
  EXPECT_EQ(normalise_path("/a//b/./c/"), "/a/b/c");
  // The ".." stays because "a" may be a symbolic link, in which case "a/../b" and "b" are
  // different places.
  EXPECT_EQ(normalise_path("a/../b"), "a/../b");
  EXPECT_EQ(normalise_path(""), ".");
  EXPECT_EQ(normalise_path("///x"), "/x");
  // Exactly two leading slashes are kept, as POSIX gives them room for a special meaning; three or
  // more collapse to one.
  EXPECT_EQ(normalise_path("//x"), "//x");
  EXPECT_EQ(join_path("/home/u/", ".vantrel"), "/home/u/.vantrel");
  EXPECT_EQ(join_path("", "vantrel"), "vantrel");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(parent_path("/a/b/c.db"), "/a/b");
  EXPECT_EQ(parent_path("c.db"), ".");
  EXPECT_EQ(parent_path("/c.db"), "/");
}

TEST(MakeDirs, MakesEveryMissingFolderAndNamesTheOneThatCannotBeMade) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("vt-make-dirs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  make_dirs(root.string() + "//a/./b/");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  make_dirs((root / "a" / "b").string());  // an existing folder is fine
  std::ofstream(root / "file") << "x";
  // As os.makedirs: the folder that mkdir failed on is named, with that mkdir's errno.
  const struct {
    fs::path path;
    fs::path named;
    int error;
  } cases[] = {
      {root / "file", root / "file", EEXIST},
      {root / "file" / "sub", root / "file" / "sub", ENOTDIR},
      {root / "file" / "sub" / "deeper", root / "file" / "sub", ENOTDIR},
  };
  // In the last case "sub" has to be made before "deeper", so the error names "sub", although the
  // caller asked for the longer path.
  for (const auto& c : cases) {
    try {
      make_dirs(c.path.string());
      ADD_FAILURE() << c.path << ": a file in the way must fail";
    } catch (const vt::Error& e) {
      EXPECT_EQ(e.os_errno(), c.error) << c.path;
      EXPECT_EQ(e.filename(), c.named.string()) << c.path;
      EXPECT_EQ(std::string(e.what()), "[Errno " + std::to_string(c.error) + "] " + std::strerror(c.error) + ": '" +
                                           c.named.string() + "'");
    }
  }
  fs::remove_all(root);
}
