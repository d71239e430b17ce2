// Process ids on POSIX systems, the pid file and the listening probe.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/child_process.hpp"
#include "daemon/launch_command.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/port_check.hpp"
#include "daemon/process_control.hpp"

namespace d = vt::daemon;
namespace fs = std::filesystem;

namespace {

// Creates the folder but not the file. The process id in its name keeps test processes running at
// the same time apart.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vt-daemon-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(ProcessControl, IdsThatNameNoSingleProcess) {
  // To kill(), 0 and negative numbers address process groups or everything within reach, so they
  // must be refused beforehand. 1 << 40 does not fit a 32-bit pid_t, and cut to 32 bits it would
  // become 0.
  for (long pid : {0L, -1L, -4242L, 1L << 40}) {
    EXPECT_FALSE(d::process_exists(pid)) << pid;
    EXPECT_EQ(d::send_signal(pid, 0), ESRCH) << pid;
  }
  EXPECT_TRUE(d::process_exists(::getpid()));
}

TEST(ProcessControl, AnEndedChildIsGone) {
  vt::proc::SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.new_session = true;
  long pid = vt::proc::Child::spawn(options).pid();
  // This process is the parent, and a killed child keeps its id until its parent reaps it, so the
  // id is handed over before the kill and the test then polls.
  d::adopt_detached_child(pid);
  EXPECT_TRUE(d::process_exists(pid));
  // A session leader has its own pid as session id.
  EXPECT_EQ(d::session_of(pid), pid);
  ASSERT_EQ(d::send_signal(pid, SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {  // up to 30 s, on however loaded a machine
    gone = !d::process_exists(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessControl, ChildrenThatLeadTheirOwnGroup) {
  // A shell that starts one helper leading a group (and session) of its own and one in its group.
  vt::proc::SpawnOptions options;
  // The final wait keeps the shell alive as the parent of both helpers while the test looks at
  // them.
  options.argv = {"/bin/sh", "-c", "setsid sleep 30 & sleep 30 & wait"};
  options.new_process_group = true;
  auto shell = vt::proc::Child::spawn(options);
  std::vector<long> leaders;
  // The helper leads a group only after setsid has run, some time after the shell started, hence
  // the polling.
  for (int i = 0; i < 1500 && leaders.empty(); ++i) {  // up to 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leaders = d::group_leading_children(shell.pid());
  }
  ASSERT_EQ(leaders.size(), 1u);
  EXPECT_NE(leaders[0], shell.pid());
  // The helper left the shell's group, so the group signal below cannot reach it and it would
  // sleep on.
  d::kill_groups(leaders);
  shell.signal_group(SIGKILL);
  shell.wait(5);
}

TEST(ProcessControl, ArgumentsAndWorkingFolder) {
  auto args = d::process_arguments(::getpid());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(d::process_working_dir(::getpid()), fs::current_path().string());
}

TEST(ProcessControl, AWorkingFolderCountsWhileItIsThere) {
  fs::path folder = scratch("working folder");
  fs::create_directories(folder);
  // The system reports a working folder with symbolic links resolved, and the temporary folder may
  // lie behind one.
  const std::string path = fs::canonical(folder).string();
  vt::proc::SpawnOptions options;
  options.argv = {"sleep", "30"};
  options.new_session = true;
  options.working_dir = path;
  long pid = vt::proc::Child::spawn(options).pid();
  d::adopt_detached_child(pid);
  EXPECT_EQ(d::live_working_dir(pid), path);
  // Linux lets an empty folder be removed while a process still works in it, and from then on adds
  // " (deleted)" to the reported path.
  fs::remove(folder);
  EXPECT_EQ(d::process_working_dir(pid), path + " (deleted)");
  EXPECT_EQ(d::live_working_dir(pid), std::nullopt);
  fs::create_directories(folder);  // another folder at the same path
  // The path exists again, but the process still sits in the removed folder, so a check by path
  // alone would be fooled.
  EXPECT_EQ(d::live_working_dir(pid), std::nullopt);
  d::send_signal(pid, SIGKILL);
  fs::remove(folder);
}

TEST(PidFile, ReadWriteRemove) {
  fs::path path = scratch("server.pid");
  fs::remove(path);
  EXPECT_FALSE(d::read_pid_file(path).present);
  d::write_pid_file(path, 4242);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4242");
  EXPECT_EQ(d::read_pid_file(path).pid, 4242);
  write(path, " 17\n");
  EXPECT_EQ(d::read_pid_file(path).pid, 17);
  // A file without a usable number is reported as present with no pid, which differs from a
  // missing file.
  write(path, "abc");
  auto content = d::read_pid_file(path);
  EXPECT_TRUE(content.present);
  EXPECT_FALSE(content.pid);
  // So many digits overflow any integer type; the result must be no pid, not a wrapped number or
  // an exception.
  write(path, std::string(100000, '1'));
  EXPECT_FALSE(d::read_pid_file(path).pid);
  d::remove_pid_file(path);
  EXPECT_FALSE(fs::exists(path));
  d::remove_pid_file(path);  // missing: no error
}

TEST(PortCheck, ListenerFoundOnItsAddressAndTheWildcard) {
  using Outcome = d::ListenProbe::Outcome;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which is read back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  long port = ntohs(addr.sin_port);
  EXPECT_EQ(d::probe_listen("127.0.0.1", port).outcome, Outcome::InUse);
  // A listener on one address also blocks the wildcard, because that covers the loopback address
  // too.
  EXPECT_EQ(d::probe_listen("0.0.0.0", port).outcome, Outcome::InUse);
  ::close(fd);
  // No connection was ever accepted, so nothing lingers on the port after the close.
  EXPECT_EQ(d::probe_listen("127.0.0.1", port).outcome, Outcome::Free);
  // An address of no interface of this machine (TEST-NET-1) cannot be listened on.
  auto elsewhere = d::probe_listen("192.0.2.1", port);
  EXPECT_EQ(elsewhere.outcome, Outcome::Failed);
  // The Linux wording for EADDRNOTAVAIL.
  EXPECT_EQ(elsewhere.error, "Cannot assign requested address");
}

// An empty config text leaves out the flag and its value together.
TEST(LaunchCommand, ConfigOnlyWhenGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(d::launcher_command("/py", "::1", "9000", ""),
            (V{"/py", "-u", "-m", "vantrel_anpr.server", "--host", "::1", "--port", "9000"}));
  EXPECT_EQ(d::launcher_command("/py", "h", "1", "c.yaml"),
            (V{"/py", "-u", "-m", "vantrel_anpr.server", "--host", "h", "--port", "1", "--config", "c.yaml"}));
}

// A relative path is joined to the working folder of the process, so rel/a.yaml under /w becomes
// /w/rel/a.yaml; with no folder known it stays as written. A flag at the very end or with an empty
// value counts as not given.
TEST(LaunchCommand, ConfigReadBack) {
  using V = std::vector<std::string>;
  EXPECT_EQ(d::config_argument(V{"py", "-m", "x", "--config", "/etc/a.yaml"}, "/w"), "/etc/a.yaml");
  EXPECT_EQ(d::config_argument(V{"py", "--config=rel/a.yaml"}, "/w"), "/w/rel/a.yaml");
  EXPECT_EQ(d::config_argument(V{"py", "--config", "rel.yaml"}, std::nullopt), "rel.yaml");
  EXPECT_EQ(d::config_argument(V{"py", "--host", "h"}, "/w"), std::nullopt);
  EXPECT_EQ(d::config_argument(V{"py", "--config"}, "/w"), std::nullopt);
  EXPECT_EQ(d::config_argument(V{"py", "--config", ""}, "/w"), std::nullopt);
}
