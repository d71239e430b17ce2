#include "server/api/left_clients.hpp"

#include <ctime>

#include "common/gil_acquire.hpp"
#include "server/api/collection_hold.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// The oldest generation that a collection after a cancellation takes in: the cycle is made while
// the call runs, so an automatic collection since may have moved it to the middle generation.
constexpr int kOldestCollected = 1;

// Objects allocated since the youngest generation was last collected (as gc.get_count() counts
// them) below which a collection runs whenever it is due: it takes a fraction of a millisecond. A
// program that runs the collector itself keeps them below 700; one that turned it off gathers
// more, and there the collections are spaced.
constexpr long kFewYoung = 10000;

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
      partial_(py::module_::import("functools").attr("partial")),
      gc_(py::module_::import("gc")) {}

LeftClients::~LeftClients() {
  if (Py_IsInitialized()) {
    vt::GilAcquire gil;
    loop_ended();
    loop_ = current_task_ = partial_ = gc_ = note_turn_ = attempt_ = py::object();
  }
}

bool LeftClients::kept_too_long() {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = thread_cpu_time();
  if (stretch_open_) return cpu - since_cpu_ > kGoneStretch || now - since_ > 10 * kGoneStretch;
  if (!note_turn_) {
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
  future.attr("add_done_callback")(partial_(note, current_task_()));
}

void LeftClients::landed(const py::object& task) {
  if (task.is_none() || task.attr("done")().cast<bool>()) return;
  collection_hold::take();
  // Whichever comes first settles it: the task's end (a done callback added after the task group's
  // own, so run after it: the cycle is closed then) or the longest wait.
  auto settled = std::make_shared<bool>(false);
  py::cpp_function settle([self = weak_from_this(), settled](py::args) {
    if (const auto left = self.lock()) left->settle(settled);
  });
  task.attr("add_done_callback")(settle);
  loop_.attr("call_later")(std::chrono::duration<double>(kLongestWait).count(), settle);
  landings_.push_back(settled);
}

void LeftClients::settle(const std::shared_ptr<bool>& settled) {
  if (*settled) return;
  *settled = true;
  std::erase(landings_, settled);
  collection_hold::release();
  if (landings_.empty() && collection_due_) attempt_at(ready_at());
}

void LeftClients::loop_ended() {
  for (const auto& settled : std::exchange(landings_, {})) {
    if (std::exchange(*settled, true)) continue;
    collection_hold::release();
  }
}

void LeftClients::want_collection() {
  if (collection_due_) return;
  collection_due_ = true;
  due_since_ = std::chrono::steady_clock::now();
  attempt_at(ready_at());
}

void LeftClients::attempt_at(std::chrono::steady_clock::time_point when) {
  if (!attempt_) {
    attempt_ = py::cpp_function([self = weak_from_this()] {
      if (const auto left = self.lock()) left->try_collect();
    });
  }
  const auto wait = when - std::chrono::steady_clock::now();
  if (wait <= wait.zero()) loop_.attr("call_soon")(attempt_);
  else loop_.attr("call_later")(std::chrono::duration<double>(wait).count(), attempt_);
}

bool LeftClients::few_young() const { return gc_.attr("get_count")()[py::int_(0)].cast<long>() < kFewYoung; }

std::chrono::steady_clock::time_point LeftClients::ready_at() const {
  return few_young() ? std::chrono::steady_clock::now() : not_before_;
}

void LeftClients::try_collect() {
  if (!collection_due_) return;  // done already
  const auto start = std::chrono::steady_clock::now();
  if (!landings_.empty() && start - due_since_ < kLongestWait) {
    // The last landed task to settle tries again, or, should tasks keep landing, the longest wait.
    attempt_at(due_since_ + kLongestWait);
    return;
  }
  if (start < not_before_ && !few_young()) {
    attempt_at(not_before_);
    return;
  }
  collection_due_ = false;
  gc_.attr("collect")(kOldestCollected);
  const auto end = std::chrono::steady_clock::now();
  not_before_ = end + 4 * (end - start);
}

}  // namespace vt::api
