/*
 * Lets coroutines wait without holding the server's event-loop thread. off_loop() queues a job on
 * BlockingPool; a worker runs it, then calls a Notifier's function, which posts to the loop, where
 * the flag is set and the timer cancelled so that the waiting coroutine resumes. The timer thus
 * serves as a wake-up signal as well as a timeout. set_current_loop() has to run on the loop
 * thread first: current_loop() throws without it, and Notifier, off_loop() and sleep_for() all
 * call it.
 */
#include "server/api/loop.hpp"

#include <Python.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "server/api/loop_context.hpp"

namespace asio = boost::asio;

namespace vt::api {
namespace {

thread_local LoopContext* t_loop = nullptr;

}  // namespace

PythonThreadScope::PythonThreadScope() {
  if (!Py_IsInitialized()) return;
  gil_state_ = vt::taking_gil([] { return static_cast<int>(PyGILState_Ensure()); });
  // Gives up the GIL that PyGILState_Ensure() took but keeps the thread state, which the
  // destructor needs: it undoes these two steps in reverse order.
  saved_ = PyEval_SaveThread();
  registered_ = true;
}

PythonThreadScope::~PythonThreadScope() {
  // Once the interpreter is finalizing, its thread states are no longer ours to touch: the thread
  // just ends.
  if (!registered_ || vt::python_ending_for_this_thread()) return;
  vt::restore_python_thread(saved_);
  PyGILState_Release(static_cast<PyGILState_STATE>(gil_state_));
}

BlockingPool::BlockingPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockingPool::run() {
  PythonThreadScope python;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end a worker: with three jobs queued at shutdown, those three
      // still run, and a worker returns only once it finds the queue empty.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other workers can take jobs meanwhile. A job must not throw, since
    // an exception that leaves a thread's function ends the process; off_loop() catches inside its
    // job.
    job();
  }
}

void set_current_loop(LoopContext* context) { t_loop = context; }

LoopContext& current_loop() {
  if (!t_loop) throw std::logic_error("not on the server's event-loop thread");
  return *t_loop;
}

struct Notifier::Impl {
  Impl(asio::io_context& io, std::shared_ptr<LoopGate> gate) : timer(io), gate(std::move(gate)) {}
  asio::steady_timer timer;
  std::shared_ptr<LoopGate> gate;
  bool notified = false;  // loop thread only
};

Notifier::Notifier() : impl_(std::make_shared<Impl>(current_loop().io, current_loop().gate)) {}

Notifier::~Notifier() {
  if (impl_) impl_->timer.cancel();
}

std::function<void()> Notifier::notify_function() const {
  std::weak_ptr<Impl> weak = impl_;
  auto executor = impl_->timer.get_executor();
  auto gate = impl_->gate;
  // The object is looked up on the loop thread only, so it is never destroyed elsewhere.
  return [weak, executor, gate] {
    // Held across the post, so the gate cannot close between the check and the post.
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    asio::post(executor, [weak] {
      if (auto impl = weak.lock()) {
        impl->notified = true;
        impl->timer.cancel();
      }
    });
  };
}

void Notifier::notify() { notify_function()(); }

Task<void> Notifier::wait() {
  auto impl = impl_;
  while (!impl->notified) {
    // A time that never comes, so a cancel is what ends this wait. The cancellation lands in `ec`
    // instead of being thrown, and the loop condition then looks at the flag.
    impl->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await impl->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  impl->notified = false;
}

Task<bool> Notifier::wait_for(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl->notified) {
    impl->timer.expires_after(timeout);
    boost::system::error_code ec;
    co_await impl->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The flag decides, not `ec`: a notification handled after the timer expired but before this
  // coroutine resumed still counts.
  const bool notified = impl->notified;
  impl->notified = false;
  co_return notified;
}

Task<void> off_loop(std::function<void()> work) {
  LoopContext& loop = current_loop();
  Notifier done;
  std::exception_ptr error;
  auto wake = done.notify_function();
  // `work` and `error` live in this coroutine's frame, which waits until the job has finished.
  loop.blocking.post([&work, &error, wake] {
    try {
      work();
    } catch (...) {
      vt::rethrow_forced_unwind();
      error = std::current_exception();
    }
    wake();
  });
  co_await done.wait();
  if (error) std::rethrow_exception(error);
}

Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(current_loop().io);
  timer.expires_after(delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vt::api
