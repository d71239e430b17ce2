#pragma once
// The server's threads end before the interpreter does. Once Python finalizes, it no longer lets
// other threads take the GIL: a server still serving on a daemon thread, the health monitor, or
// a thread of the server's that still calls Python would be cut off half-way (Python 3.11 to
// 3.13 unwind such a thread, which aborts or corrupts the process when native frames are on its
// stack). A hook that Python runs at exit, before finalizing, asks every registered activity to
// stop and waits for each to end.
#include <functional>

namespace vt::server {

// While alive, an activity the interpreter's exit waits for: a serve() in progress, the health
// monitor's thread, a thread of the server's own. `stop`, when given, is called by the exit hook
// to end it (under a lock, with or without the GIL: it must only signal). Any thread; movable.
class ExitWaitsFor {
 public:
  explicit ExitWaitsFor(std::function<void()> stop = {});
  ~ExitWaitsFor();
  ExitWaitsFor(ExitWaitsFor&& other) noexcept;
  ExitWaitsFor& operator=(ExitWaitsFor&&) = delete;
  ExitWaitsFor(const ExitWaitsFor&) = delete;
  ExitWaitsFor& operator=(const ExitWaitsFor&) = delete;

  // Ends the registration early (as the destructor does).
  void release();

 private:
  unsigned long long id_ = 0;  // 0: not registered
};

// The exit hook: stops every activity that can be stopped and waits, without the GIL, until all
// have ended (within a generous deadline). Activities that begin from then on are stopped at once.
// GIL held.
void stop_for_interpreter_exit();

}  // namespace vt::server
