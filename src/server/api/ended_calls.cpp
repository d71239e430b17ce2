#include "server/api/ended_calls.hpp"

#include <array>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vt::api {
namespace {

// A coroutine (or generator, or async generator) that a task is suspended in, with its frame and
// the name of the attribute that gives that frame while the call runs, and None once it has ended.
struct SuspendedCall {
  py::object call;
  const char* frame_name;
  py::object frame;
};

// The attribute that gives a call's frame, and the one that gives what it awaits, by kind of call.
constexpr std::array<std::pair<const char*, const char*>, 3> kCallAttributes{
    {{"cr_frame", "cr_await"}, {"gi_frame", "gi_yieldfrom"}, {"ag_frame", "ag_await"}}};

// The calls `task` is suspended in, outermost first, as far as they are coroutines or generators.
std::vector<SuspendedCall> suspended_calls(const py::object& task) {
  std::vector<SuspendedCall> calls;
  py::object call = py::getattr(task, "get_coro", py::none());
  if (call.is_none()) return calls;
  call = call();
  while (!call.is_none()) {
    const auto* kind = kCallAttributes.begin();
    while (kind != kCallAttributes.end() && !py::hasattr(call, kind->first)) ++kind;
    if (kind == kCallAttributes.end()) break;
    py::object frame = call.attr(kind->first);
    if (!PyFrame_Check(frame.ptr())) break;
    calls.push_back({call, kind->first, std::move(frame)});
    call = call.attr(kind->second);
  }
  return calls;
}

void clear_ended(const std::vector<SuspendedCall>& calls) {
  for (const SuspendedCall& suspended : calls) {
    if (!suspended.call.attr(suspended.frame_name).is_none()) continue;  // still running
    try {
      suspended.frame.attr("clear")();
    } catch (py::error_already_set& e) {
      // A frame that runs again (the call was resumed elsewhere) is left as it is.
      if (!e.matches(PyExc_RuntimeError)) e.discard_as_unraisable("clearing the frames of an ended task");
    }
  }
}

}  // namespace

void clear_frames_once_ended(const py::object& task) {
  if (task.is_none() || task.attr("done")().cast<bool>()) return;
  std::vector<SuspendedCall> calls = suspended_calls(task);
  if (calls.empty()) return;
  task.attr("add_done_callback")(
      py::cpp_function([calls = std::move(calls)](const py::handle&) { clear_ended(calls); }));
}

}  // namespace vt::api
