/*
 * Starts programs with posix_spawnp and follows them to their end while Python can still react to
 * signals. Child::spawn turns the options into file actions and attributes; the Child it returns
 * holds the process id and owns the read ends of the pipes. wait, stop and the signal methods all
 * go through poll, the one place that reaps the child and stores its status. run_capture joins
 * these steps: it spawns, drains both pipes, waits for the exit, and kills the child's group when
 * anything throws. Waits are cut into short slices without the GIL, with signal checks in between.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/signal_wait.hpp"

extern char** environ;

namespace vt::proc {

namespace {

using Clock = std::chrono::steady_clock;

// An exit with code 3 gives 3, a death by SIGKILL gives -9, so the sign tells the two apart.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

// The regular-file test is needed because a folder with search permission also passes X_OK. stat
// follows links, so a link to a program counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void sleep_interruptible(double seconds) {
  auto start = Clock::now();
  while (true) {
    // The time left is measured afresh from the start on each round, so late wake-ups do not add
    // up. Zero or negative seconds return at once, without a signal check.
    double left = seconds - seconds_since(start);
    if (left <= 0) break;
    without_gil([&] {
      std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.1 ? left : 0.1));
      return 0;
    });
    check_signals();
  }
}

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  size_t pos = 0;
  // "<=" lets a trailing colon count as an empty last entry: for "/a:" the second round starts at
  // pos 3, equal to the size, and tries "./name". A PATH that is set but empty likewise gives that
  // one candidate.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry stands for the current folder.
    const std::string candidate = (end == pos ? std::string(".") : dirs.substr(pos, end - pos)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

Child Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) raise(ErrorKind::Value, "empty command line");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  };
  auto close_pair = [](int* p) {
    for (int i = 0; i < 2; ++i)
      if (p[i] >= 0) ::close(p[i]);
  };
  // Stays open in this process until close_file runs, on both the failing and the normal path.
  int file_fd = -1;  // the caller's handle of out_path, closed once the child exists
  auto route = [&](Stdio mode, int fd, int* pipe_fds) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stdio::Pipe && pipe_fds) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) raise_os_error(errno);
      // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the program keeps
      // just the descriptor it expects.
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
    } else if (mode == Stdio::File && fd == 1) {
      // Opened here, not in the child, so that a file that cannot be opened is the caller's
      // error about that file and no child is created.
      file_fd = ::open(options.out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (file_fd < 0) raise_os_error(errno, options.out_path);
      posix_spawn_file_actions_adddup2(&actions, file_fd, 1);
    } else if (mode == Stdio::Stdout && fd == 2) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (mode == Stdio::File || mode == Stdio::Stdout) {
      raise(ErrorKind::Value, "unsupported stream redirection");
    }
  };
  auto close_file = [&] {
    if (file_fd >= 0) ::close(file_fd);
    file_fd = -1;
  };
  try {
    // Child keeps no handle for writing to the program's input, so a Pipe asked for here becomes
    // the null device.
    route(options.in == Stdio::Pipe ? Stdio::Null : options.in, 0, nullptr);
    route(options.out, 1, out_pipe);
    // Must follow the routing of descriptor 1: file actions run in the order they were added, and
    // Stdio::Stdout copies whatever descriptor 1 is by then.
    route(options.err, 2, err_pipe);
    if (options.working_dir) {
      int rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
      if (rc != 0) raise_os_error(rc);
    }
  } catch (...) {
    close_pair(out_pipe);
    close_pair(err_pipe);
    close_file();
    cleanup();
    throw;
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    // A session leader also leads its own process group.
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is why signal_group can
    // pass pid_ to killpg.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Python ignores SIGPIPE and SIGXFSZ; ignored signals would survive exec.
  for (int sig : {SIGPIPE, SIGXFSZ, SIGTERM, SIGINT}) sigaddset(&defaults, sig);
  // An empty mask, so that signals blocked in the calling thread do not start out blocked in the
  // program.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // The pointers refer to the strings inside options, which outlive the spawn call; the array must
  // end with a null pointer.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (options.env) {
    for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), options.env ? envp.data() : environ);
  cleanup();
  close_file();
  // This process must drop its write ends, or reading the pipes would never reach end of file
  // after the child exits.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    // A working folder that has gone makes the spawn fail as if the program were missing.
    const bool folder_gone = options.working_dir && ::access(options.working_dir->c_str(), X_OK) != 0;
    raise_os_error(rc, folder_gone ? *options.working_dir : options.argv[0]);
  }
  Child child;
  child.pid_ = pid;
  child.own_group_ = options.new_process_group || options.new_session;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

// The members' default values come first, so the assignment finds descriptors of -1 and closes
// nothing.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_fds();
    pid_ = other.pid_;
    own_group_ = other.own_group_;
    status_ = other.status_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    // With its pid cleared, the moved-from object can no longer reap or signal the child, and its
    // descriptors are not closed twice.
    other.pid_ = -1;
    other.out_fd_ = other.err_fd_ = -1;
  }
  return *this;
}

Child::~Child() { close_fds(); }

void Child::close_fds() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

std::optional<int> Child::poll() {
  // Once a status is stored waitpid is not called again, as a child can be reaped just once.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(status);
  } else if (r < 0 && errno == ECHILD) {
    status_ = 0;  // reaped elsewhere: the status is lost
  }
  return status_;
}

std::optional<int> Child::wait(double timeout) {
  auto start = Clock::now();
  auto last_check = start;
  while (!poll()) {
    // Checked after poll, so a timeout of 0 still notices a child that has already exited.
    if (timeout >= 0 && seconds_since(start) >= timeout) return std::nullopt;
    without_gil([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return 0;
    });
    if (seconds_since(last_check) >= 0.1) {
      last_check = Clock::now();
      check_signals();
    }
  }
  // A terminal's Ctrl-C reaches the whole process group: a child sharing ours may end of it
  // before the next check. The interrupt is taken here, not left to surface later.
  check_signals();
  return status_;
}

void Child::signal(int sig) {
  // The poll comes first because the system may give the pid of a reaped child to an unrelated
  // process.
  if (pid_ > 0 && !poll()) ::kill(pid_, sig);
}

void Child::signal_group(int sig) {
  if (pid_ <= 0 || poll()) return;
  if (own_group_ && ::killpg(pid_, sig) == 0) return;
  ::kill(pid_, sig);
}

bool Child::stop(double term_wait, double kill_wait) {
  if (poll()) return true;
  signal_group(SIGTERM);
  if (wait(term_wait)) return true;
  signal_group(SIGKILL);
  return wait(kill_wait).has_value();
}

Captured run_capture(const std::vector<std::string>& argv, std::optional<double> time_limit) {
  // Without a limit the child may run as long as it likes; Ctrl-C still ends the wait.
  const double timeout = time_limit ? *time_limit : std::numeric_limits<double>::infinity();
  SpawnOptions options;
  options.argv = argv;
  options.in = Stdio::Null;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  // Lets the kill below reach processes that the program itself started, as long as they stay in
  // its group.
  options.new_process_group = true;
  Child child = Child::spawn(options);
  Captured result;
  auto start = Clock::now();
  try {
    // Both pipes are watched together: reading one to its end first could hang when the child
    // fills the other and blocks.
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
      double left = timeout - seconds_since(start);
      // Running out of time is not yet an error: the wait below still accepts a child that has
      // exited by then.
      if (left <= 0) break;
      // The added 1 keeps a remainder under a millisecond from becoming a zero wait that spins:
      // 0.0004 s gives 1 ms, 0.05 s gives 51, and the cap gives 101.
      int ms = static_cast<int>((left < 0.1 ? left : 0.1) * 1000) + 1;
      int n = without_gil([&] { return ::poll(fds, 2, ms); });
      if (n < 0 && errno != EINTR) raise_os_error(errno);
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // poll skips negative entries. The descriptor itself stays open until the Child is
          // destroyed.
          fds[i].fd = -1;
          --open;
        }
      }
      check_signals();
    }
    double left = timeout - seconds_since(start);
    // Clamped at 0 because a negative value means no limit: 2.3 s into a 2 s limit must not become
    // an endless wait.
    auto code = child.wait(!time_limit ? -1 : left > 0 ? left : 0);
    if (!code) raise(ErrorKind::Timeout, "timed out after " + std::to_string(timeout) + " seconds");
    result.exit_code = *code;
  } catch (...) {
    child.signal_group(SIGKILL);
    try {
      // Reaps the killed child, for at most 5 seconds, so that it does not linger as a zombie.
      child.wait(5);
    } catch (...) {
      vt::rethrow_forced_unwind();
    }
    throw;
  }
  return result;
}

}  // namespace vt::proc
