// A process of another user, which the checking process may not signal, still exists.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/process_control.hpp"

namespace d = vt::daemon;

namespace {

constexpr uid_t kNobody = 65534;

// What the unprivileged child found, as its exit status.
enum Finding { Exists = 0, CannotDropRoot = 1, MaySignal = 2, Missing = 3 };

}  // namespace

TEST(ProcessControl, AProcessOfAnotherUserExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "checking as another user needs root";
  const pid_t owner = ::getpid();  // this process, of root
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(CannotDropRoot);
    if (::kill(owner, 0) == 0 || errno != EPERM) ::_exit(MaySignal);
    ::_exit(d::process_exists(owner) ? Exists : Missing);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), Exists) << "1: could not become nobody, 2: nobody may signal root, "
                                            "3: the process of root counts as gone";
}
