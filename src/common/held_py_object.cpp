/*
 * Keeps a Python object in a shared state that an exit callback can empty early, after which get()
 * gives None.
 */
#include "common/held_py_object.hpp"

#include <optional>
#include <utility>

#include "common/gil_acquire.hpp"
#include "common/interpreter_exit.hpp"

namespace py = pybind11;

namespace vt {

struct HeldPyObject::Shared {
  explicit Shared(py::object held) : object(std::move(held)) {}

  ~Shared() {
    at_exit.reset();
    // Already emptied by the exit callback, it needs no GIL here.
    if (object) {
      GilAcquire gil;
      object = py::object();
    }
  }

  py::object object;  // empty once let go; read and written with the GIL
  std::optional<ReleasedAtExit> at_exit;
};

HeldPyObject::HeldPyObject(py::object object) : shared_(std::make_shared<Shared>(std::move(object))) {
  // Weak, because a shared pointer stored inside Shared itself would be a cycle that keeps it
  // alive.
  shared_->at_exit.emplace([weak = std::weak_ptr<Shared>(shared_)] {
    if (auto shared = weak.lock()) shared->object = py::object();
  });
}

py::object HeldPyObject::get() const {
  if (!shared_->object) return py::none();
  return shared_->object;
}

}  // namespace vt
