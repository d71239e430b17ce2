#pragma once
// The event loop and helper threads of a running server, as the loop primitives find them.
// Included by the server and the primitives only.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/interpreter_exit.hpp"

namespace boost::asio {
class io_context;
}

namespace vt::api {

// Keeps a thread of the server's own known to the Python interpreter for its whole life, so that
// taking the GIL on it is cheap; the GIL itself is not held.
class PythonThreadScope {
 public:
  PythonThreadScope();
  ~PythonThreadScope();
  PythonThreadScope(const PythonThreadScope&) = delete;
  PythonThreadScope& operator=(const PythonThreadScope&) = delete;

 private:
  ExitStopsThisThread stopped_at_exit_;
  bool registered_ = false;
  int gil_state_ = 0;
  void* saved_ = nullptr;
};

// Threads for blocking work handed off by the loop.
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  ~BlockingPool();  // finishes queued work, then joins
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Closed just before the loop's io_context is destroyed: wake-ups from other threads check it
// so that they never post to a loop that is gone.
struct LoopGate {
  std::mutex mutex;
  bool open = true;
};

struct LoopContext {
  boost::asio::io_context& io;
  BlockingPool& blocking;
  std::shared_ptr<LoopGate> gate;
};

// Set on the loop thread while it runs.
void set_current_loop(LoopContext* context);
LoopContext& current_loop();

}  // namespace vt::api
