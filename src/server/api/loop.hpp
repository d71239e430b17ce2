#pragma once
// Waiting on the event loop without holding it: blocking work on the server's helper threads,
// wake-ups from other threads, timers. Usable from handlers and reply streams only (they run on
// the loop thread).
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "server/api/task.hpp"

namespace vt::api {

// Runs `work` on one of the server's blocking-work threads (file and database work, anything
// that may take a while) and resumes on the loop when it has finished; its exception is rethrown
// here. Those threads may take the GIL.
Task<void> off_loop(std::function<void()> work);

template <class F>
auto off_loop_result(F work) -> Task<std::invoke_result_t<F>> {
  std::optional<std::invoke_result_t<F>> result;
  co_await off_loop([&] { result.emplace(work()); });
  co_return std::move(*result);
}

// Suspends the calling coroutine for `delay` without holding the loop.
Task<void> sleep_for(std::chrono::milliseconds delay);

// A wake-up for one coroutine on the loop, given from any thread. Make it on the loop thread.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread. A notification given while nobody waits is kept for the next wait.
  void notify();
  // On the loop: returns once notified (at once when a notification is pending).
  Task<void> wait();
  // As wait(), giving up after `timeout`: true when notified.
  Task<bool> wait_for(std::chrono::milliseconds timeout);

  // A callable that notifies; it stays safe to call after this object is gone.
  std::function<void()> notify_function() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vt::api
