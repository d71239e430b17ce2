#pragma once
// An event-stream subscriber's queue: a bounded RecordQueue (capacity 100 by default, oldest
// record dropped when full, adding never waits) whose consumer may wait either
//   - on an asyncio event loop: `get_async()` returns a future of that loop that the next record
//     completes (producers on any thread wake it through call_soon_threadsafe), or
//   - on a native event loop: `records().set_notify(hook)` runs the hook after every push, on the
//     producer's thread; the hook posts a wake-up and the loop drains with records().try_pop().
//
// Python sees the class as SubscriberQueue, with the asyncio.Queue operations put_nowait,
// get_nowait, get (awaitable), qsize, empty, full and maxsize.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "server/core/record_queue.hpp"

namespace vt::server {

class SubscriberQueue : public std::enable_shared_from_this<SubscriberQueue> {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;

  explicit SubscriberQueue(std::size_t capacity = kDefaultCapacity);
  ~SubscriberQueue();

  RecordQueue& records() { return records_; }

  // Adds the record and wakes a waiting asyncio consumer. Any thread; takes the GIL only when an
  // asyncio consumer waits.
  void push(Record record);

  // A future of the running asyncio loop that resolves to the oldest record as a dict: at once
  // when one is queued, else when the next one arrives. Cancelling the future leaves the queue
  // untouched. Needs the GIL and a running loop.
  pybind11::object get_async();

 private:
  struct Waiter {
    pybind11::object loop;
    pybind11::object future;
  };
  // Once the interpreter is finalizing, a thread other than the finalizing one can no longer
  // take the GIL: the waiters' references are then left to the ending interpreter (true).
  static bool leave_to_interpreter(std::vector<Waiter>& waiters);
  // Completes the future from the queue, or leaves it registered until the next push.
  void arm(pybind11::object loop, pybind11::object future);
  void wake_waiters();

  RecordQueue records_;
  std::mutex waiters_mutex_;
  std::vector<Waiter> waiters_;
};

}  // namespace vt::server
