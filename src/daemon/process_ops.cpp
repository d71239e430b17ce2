// Liveness and ending of processes: signals on POSIX systems, tasklist and taskkill on Windows.
#include <signal.h>

#include <chrono>

#include "common/errors.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/process_control.hpp"
#include "daemon/tool_runs.hpp"

namespace vt::daemon {
namespace {

// A server's stop sequence may take up to about 20 s (closing an on-device llama-server), so
// the gentle request gets longer than that before the forced end.
constexpr double kGentleWait = 25.0;
// How long a forced end may take to show.
constexpr double kForcedWait = 5.0;

double poll_interval() { return current_platform() == Platform::Windows ? 0.5 : 0.1; }

// True once the process is gone, false when it still lives after `seconds`.
bool wait_until_gone(long pid, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double interval = poll_interval();
  for (;;) {
    if (!call::is_process_alive(pid)) return true;
    if (std::chrono::duration<double>(Clock::now() - start).count() >= seconds) return false;
    proc::sleep_interruptible(interval);
  }
}

void taskkill(long pid, bool force) {
  std::vector<std::string> argv = {"taskkill"};
  if (force) argv.push_back("/F");
  argv.insert(argv.end(), {"/PID", std::to_string(pid)});
  run_tool(argv);
}

// SIGKILL to the process and to the process groups that its children lead (a llama-server that
// the server started in a group of its own would otherwise outlive it). Returns the signal's
// errno, 0 when it was sent.
int force_end(long pid) {
  auto helpers = group_leading_children(pid);
  int error = send_signal(pid, SIGKILL);
  kill_groups(helpers);
  return error;
}

// POSIX: SIGTERM and a wait for the process to end by itself (unless `force`), then the forced end.
void end_process(long pid, bool force) {
  if (!force && (send_signal(pid, SIGTERM) != 0 || wait_until_gone(pid, kGentleWait))) return;
  if (force_end(pid) == 0) wait_until_gone(pid, kForcedWait);
}

// Runs an ending step; the process being gone or any operating-system failure ends it quietly.
template <class F>
void quietly(F&& step) {
  try {
    step();
  } catch (...) {
    rethrow_if_interrupt();
  }
}

}  // namespace

bool is_process_alive(long pid) {
  if (current_platform() == Platform::Windows) {
    auto run = proc::run_capture({"tasklist", "/FI", "PID eq " + std::to_string(pid)}, kToolTimeout);
    return run.out.find(std::to_string(pid)) != std::string::npos;
  }
  return process_exists(pid);
}

void kill_pid(long pid) {
  quietly([&] {
    if (current_platform() == Platform::Windows) return taskkill(pid, true);
    end_process(pid, false);
  });
}

void kill_pid_with_signal(long pid, bool force) {
  quietly([&] {
    if (current_platform() != Platform::Windows) return end_process(pid, force);
    if (!force) {
      taskkill(pid, false);
      if (wait_until_gone(pid, kGentleWait)) return;
    }
    taskkill(pid, true);
  });
}

}  // namespace vt::daemon
