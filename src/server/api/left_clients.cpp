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

LeftClients::LeftClients(py::object loop) : loop_(std::move(loop)) {}

LeftClients::~LeftClients() {
  if (Py_IsInitialized()) {
    vt::GilAcquire gil;
    loop_ = note_turn_ = py::object();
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

void LeftClients::want_collection() {
  if (collection_due_) return;
  collection_due_ = true;
  py::cpp_function collect([self = weak_from_this()] {
    if (const auto left = self.lock()) left->collect();
  });
  const auto wait = not_before_ - std::chrono::steady_clock::now();
  if (wait <= wait.zero()) loop_.attr("call_soon")(collect);
  else loop_.attr("call_later")(std::chrono::duration<double>(wait).count(), collect);
}

void LeftClients::collect() {
  collection_due_ = false;
  const auto start = std::chrono::steady_clock::now();
  py::module_::import("gc").attr("collect")();
  const auto end = std::chrono::steady_clock::now();
  not_before_ = end + 4 * (end - start);
}

}  // namespace vt::api
