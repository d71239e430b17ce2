/*
 * Tells when work has held the event loop for too long, and ties a note to a future together with
 * the current task. The first kept_too_long call opens a stretch and queues a callback with
 * call_soon; later calls measure from that start. Once the loop gets a turn, the callback closes
 * the stretch and the next call opens a new one.
 */
#include "server/api/left_clients.hpp"

#include <ctime>

#include "common/gil_acquire.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

LeftClients::LeftClients(py::object loop)
    : loop_(std::move(loop)),
      current_task_(py::module_::import("asyncio").attr("current_task")),
      partial_(py::module_::import("functools").attr("partial")) {}

LeftClients::~LeftClients() {
  // The references are dropped under the GIL, and only while the interpreter still runs.
  if (Py_IsInitialized()) {
    vt::GilAcquire gil;
    loop_ = current_task_ = partial_ = note_turn_ = py::object();
  }
}

bool LeftClients::kept_too_long() {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = thread_cpu_time();
  // CPU time has the tighter limit; time spent waiting counts only towards the tenfold wall-clock
  // one.
  if (stretch_open_) return cpu - since_cpu_ > kGoneStretch || now - since_ > 10 * kGoneStretch;
  if (!note_turn_) {
    // This object holds the callback, so a strong reference back would keep both alive.
    note_turn_ = py::cpp_function([self = weak_from_this()] {
      if (const auto left = self.lock()) left->stretch_open_ = false;
    });
  }
  stretch_open_ = true;
  since_ = now;
  since_cpu_ = cpu;
  loop_.attr("call_soon")(note_turn_);
  return false;
}

void LeftClients::watch(const py::object& future, const py::handle& note) {
  // The note is called with the task first, then the finished future.
  future.attr("add_done_callback")(partial_(note, current_task_()));
}

}  // namespace vt::api
