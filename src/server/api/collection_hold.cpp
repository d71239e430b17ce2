#include "server/api/collection_hold.hpp"

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace py = pybind11;

namespace vt::api::collection_hold {
namespace {

// Process-wide, guarded by the GIL. Plain values: nothing here outlives the interpreter.
struct State {
  int holds = 0;
  bool changed = false;    // the thresholds were set by the hold
  std::vector<long> saved;  // the program's, put back at the end
  std::vector<long> ours;   // as the hold set them
  bool fork_hook = false;  // the child's reset is registered
};

State& state() {
  static State s;
  return s;
}

std::vector<long> thresholds() {
  std::vector<long> values;
  for (py::handle value : py::tuple(py::module_::import("gc").attr("get_threshold")())) values.push_back(value.cast<long>());
  return values;
}

void set_thresholds(const std::vector<long>& values) {
  py::tuple args(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) args[i] = py::int_(values[i]);
  py::module_::import("gc").attr("set_threshold")(*args);
}

// Puts the program's thresholds back, unless the program has set others meanwhile.
void give_back() {
  State& s = state();
  if (!std::exchange(s.changed, false)) return;
  if (thresholds() == s.ours) set_thresholds(s.saved);
}

// In a child forked while a hold was taken: the callbacks that would release it run only in the
// parent.
void reset_in_child() {
  give_back();
  state().holds = 0;
}

}  // namespace

void take() {
  State& s = state();
  if (s.holds++ > 0) return;
  if (!s.fork_hook) {
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&reset_in_child));
    s.fork_hook = true;
  }
  s.saved = s.ours = thresholds();
  if (s.saved.empty() || s.saved[0] == 0) return;  // the program runs no automatic collection already
  s.ours[0] = 0;
  set_thresholds(s.ours);
  s.changed = true;
}

void release() {
  State& s = state();
  if (s.holds == 0 || --s.holds > 0) return;
  give_back();
}

}  // namespace vt::api::collection_hold
