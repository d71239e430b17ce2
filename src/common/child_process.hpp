#pragma once
// Child processes on POSIX: spawn (optionally as the leader of a new process group or session,
// with a given environment and working folder, output appended to a file), poll, wait with
// Ctrl-C reaching Python, stop with a terminate/kill escalation, and run-and-capture with a
// time-out. Waits release the GIL when the caller holds it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vt::proc {

// File: (standard output only) appended to `out_path`, created when missing.
// Stdout: (standard error only) joined into standard output.
enum class Stdio { Inherit, Null, Pipe, File, Stdout };

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name searched on PATH
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  std::string out_path;            // the file of Stdio::File
  bool new_process_group = false;  // the child leads a process group of its own
  bool new_session = false;        // the child leads a new session (setsid), detached from the terminal
  // The child's whole environment as "NAME=value" entries; the caller's own when unset.
  std::optional<std::vector<std::string>> env;
  // The child's working folder; the caller's when unset. A program given by a relative path is
  // then found from that folder.
  std::optional<std::string> working_dir;
};

class Child {
 public:
  // Starts the program; throws vt::Error (FileNotFound when the program or the folder of
  // `out_path` is missing, OS otherwise). The caller's handle of `out_path` is closed on return.
  static Child spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pipes; never signals or waits

  pid_t pid() const { return pid_; }
  // Exit status as Python reports it (negative signal number for a killed child), or nothing
  // while the child runs.
  std::optional<int> poll();
  // Waits up to `timeout` seconds (negative: no limit); Ctrl-C raises in Python meanwhile.
  std::optional<int> wait(double timeout);
  // Sends `sig` to the child's process group; falls back to the child itself when the group
  // cannot be signalled (gone, not permitted, or the child leads no group).
  void signal_group(int sig);
  void signal(int sig);
  // SIGTERM to the group, wait `term_wait`, then SIGKILL, wait `kill_wait`. True once exited.
  bool stop(double term_wait, double kill_wait);

  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

 private:
  Child() = default;
  void close_fds();
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// The first executable regular file called `name` on PATH (a name holding "/" is taken as a
// path and returned when it is an executable file).
std::optional<std::string> find_program(const std::string& name);

struct Captured {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with standard input from the null device and both outputs captured.
// Past `timeout` seconds (none when unset) the child is killed and a Timeout vt::Error is thrown.
Captured run_capture(const std::vector<std::string>& argv, std::optional<double> timeout);

// Sleeps without the GIL, letting Ctrl-C reach Python about every 100 ms.
void sleep_interruptible(double seconds);

}  // namespace vt::proc
