#pragma once
// Waiting for a condition in a way that Ctrl-C ends, as Python's own lock and join waits do on
// the main thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vt {

// How often such a wait runs Python's signal handlers.
inline constexpr auto kSignalCheckInterval = std::chrono::milliseconds(100);

// Runs Python's pending signal handlers, taking the GIL; throws what a handler raises (Ctrl-C's
// KeyboardInterrupt). Does nothing without a live interpreter. Handlers run on the main thread
// only, so elsewhere this never throws.
void check_signals();

// Waits on `changed` under `mutex`, without needing the GIL, until `done()` holds (checked under
// the lock) or `deadline` passes; returns whether `done()` held. Every kSignalCheckInterval it
// runs Python's signal handlers, whose exception ends the wait.
template <class Done>
bool wait_unless_signalled(std::mutex& mutex, std::condition_variable& changed,
                           std::chrono::steady_clock::time_point deadline, Done done) {
  for (;;) {
    {
      std::unique_lock lock(mutex);
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kSignalCheckInterval);
      if (changed.wait_until(lock, until, done)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    check_signals();
  }
}

}  // namespace vt
