// Spawn options of a detached child: a new session, a given environment and working folder, output
// appended to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/child_process.hpp"
#include "common/errors.hpp"

namespace fs = std::filesystem;

namespace {

// Returns the whole file as text; a file that cannot be opened reads as an empty string, so the
// comparison fails.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SpawnOptions, SessionEnvironmentAndAppendedOutput) {
  // The process id in the name keeps test runs going on at the same time off each other's file.
  fs::path log = fs::temp_directory_path() / ("vt-spawn-" + std::to_string(::getpid()) + ".log");
  { std::ofstream(log) << "earlier run\n"; }
  vt::proc::SpawnOptions options;
  // The sixth field of /proc/PID/stat is the session id, so five fields are thrown away before sid
  // is read. A shell that leads its own session prints the same number for sid and pid.
  options.argv = {"/bin/sh", "-c", "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"sid=$sid pid=$$ v=$ONLY\"; "
                                   "echo err >&2; [ -z \"$HOME\" ] && echo no-home"};
  options.out = vt::proc::Stdio::File;
  options.out_path = log.string();
  options.err = vt::proc::Stdio::Stdout;
  options.new_session = true;
  // This list replaces the inherited environment instead of adding to it: ONLY reaches the shell,
  // while HOME is gone and the script prints no-home.
  options.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto child = vt::proc::Child::spawn(options);
  ASSERT_EQ(child.wait(10), 0);
  std::string pid = std::to_string(child.pid());
  // The old line still comes first, which shows appending, and err lands between two lines of
  // standard output because both streams share the file.
  EXPECT_EQ(read(log), "earlier run\nsid=" + pid + " pid=" + pid + " v=1\nerr\nno-home\n");
  fs::remove(log);
}

TEST(SpawnOptions, WorkingFolder) {
  fs::path folder = fs::temp_directory_path() / ("vt-spawn-folder-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::path log = folder / "out.log";
  vt::proc::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "pwd -P"};
  options.out = vt::proc::Stdio::File;
  options.out_path = log.string();
  options.working_dir = folder.string();
  auto child = vt::proc::Child::spawn(options);
  ASSERT_EQ(child.wait(10), 0);
  // pwd -P prints the path with symbolic links resolved, so the expected folder is resolved the
  // same way.
  EXPECT_EQ(read(log), fs::canonical(folder).string() + "\n");
  fs::remove_all(folder);
}

TEST(SpawnOptions, MissingWorkingFolderIsNamed) {
  vt::proc::SpawnOptions options;
  options.argv = {"/bin/true"};
  options.working_dir = "/nonexistent-folder";
  try {
    vt::proc::Child::spawn(options);
    FAIL() << "spawned";
  } catch (const vt::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::FileNotFound);
    // The program path could be at fault too, so the message has to name the folder.
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder"), std::string::npos);
  }
}

TEST(SpawnOptions, UnopenableOutputFileCreatesNoChild) {
  vt::proc::SpawnOptions options;
  options.argv = {"/bin/true"};
  options.out = vt::proc::Stdio::File;
  options.out_path = "/nonexistent-folder/x.log";
  try {
    vt::proc::Child::spawn(options);
    FAIL() << "spawned";
  } catch (const vt::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::FileNotFound);
    EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/x.log"), std::string::npos);
  }
}

TEST(SpawnOptions, CaptureWithoutTimeLimit) {
  auto done = vt::proc::run_capture({"/bin/sh", "-c", "sleep 0.2; echo done"}, std::nullopt);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.out, "done\n");
}
