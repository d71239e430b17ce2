#pragma once
// Long blocking work (an image download, a model load) on a thread of its own, awaited without
// holding the event loop: it never holds up the loop, nor the few threads that serve the
// server's short blocking work (files, the history database).
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/interpreter_exit.hpp"
#include "server/api/loop.hpp"

namespace vt::api {

namespace own_thread_detail {

// Shared by the thread and the loop; the Notifier stays with the loop alone, which destroys it.
template <class Result>
struct Outcome {
  std::optional<Result> value;
  std::exception_ptr error;
};

template <class Result>
Task<Result> finish(std::shared_ptr<Outcome<Result>> outcome, std::unique_ptr<Notifier> done) {
  co_await done->wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

}  // namespace own_thread_detail

// Starts `work` at once on a new thread (which owns it) and gives what to await on the loop: its
// result, or its exception rethrown. The thread may take the GIL. Not a coroutine itself, so the
// work is never a coroutine's parameter.
template <class F>
auto on_own_thread(F work) -> Task<std::invoke_result_t<F>> {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<Result>, "the work gives a result");
  auto outcome = std::make_shared<own_thread_detail::Outcome<Result>>();
  auto done = std::make_unique<Notifier>();
  // The interpreter's exit waits for the thread, which may still call Python.
  std::thread([outcome, wake = done->notify_function(), work = std::move(work),
               activity = vt::ExitWaitsFor()]() mutable {
    const vt::ExitStopsThisThread stopped_at_exit;
    try {
      outcome->value.emplace(work());
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended
    } catch (...) {
      outcome->error = std::current_exception();
    }
    wake();
    activity.release();
  }).detach();
  return own_thread_detail::finish(std::move(outcome), std::move(done));
}

}  // namespace vt::api
