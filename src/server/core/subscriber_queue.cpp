#include "server/core/subscriber_queue.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "server/core/event_records.hpp"

namespace py = pybind11;

namespace vt::server {

SubscriberQueue::SubscriberQueue(std::size_t capacity) : records_(capacity) {}

bool SubscriberQueue::leave_to_interpreter(std::vector<Waiter>& waiters) {
  if (!vt::python_ending_for_this_thread()) return false;
  for (auto& waiter : waiters) {
    waiter.loop.release();
    waiter.future.release();
  }
  return true;
}

SubscriberQueue::~SubscriberQueue() {
  // Waiters hold Python objects: drop them under the GIL.
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    waiters.swap(waiters_);
  }
  if (!waiters.empty() && Py_IsInitialized() && !leave_to_interpreter(waiters)) {
    vt::GilAcquire gil;
    waiters.clear();
  }
}

void SubscriberQueue::push(Record record) {
  records_.push(std::move(record));
  wake_waiters();
}

void SubscriberQueue::wake_waiters() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(waiters_mutex_);
    if (waiters_.empty()) return;
    waiters.swap(waiters_);
  }
  if (leave_to_interpreter(waiters)) return;
  vt::GilAcquire gil;
  auto self = shared_from_this();
  for (auto& waiter : waiters) {
    try {
      py::object loop = waiter.loop;
      py::object future = waiter.future;
      py::cpp_function deliver([self, loop, future]() { self->arm(loop, future); });
      loop.attr("call_soon_threadsafe")(deliver);
    } catch (py::error_already_set&) {
      // The consumer's loop is closed: nobody waits any more.
      vt::rethrow_if_interrupt();
    }
  }
  waiters.clear();
}

void SubscriberQueue::arm(py::object loop, py::object future) {
  if (future.attr("done")().cast<bool>()) return;
  if (auto record = records_.try_pop()) {
    future.attr("set_result")(record_to_python(*record));
    return;
  }
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back({loop, future});
  }
  // A record pushed between the empty check and the registration found no waiter: take it now.
  // The registration stays behind; it is dropped as done when the next push wakes it.
  if (auto record = records_.try_pop()) future.attr("set_result")(record_to_python(*record));
}

py::object SubscriberQueue::get_async() {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  arm(loop, future);
  return future;
}

}  // namespace vt::server
