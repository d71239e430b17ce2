#pragma once
// A Python object that native settings keep beyond the call that gave it (a callable handed to a
// test seam), shared by the copies of a std::function. It is let go, with the GIL, when the last
// copy goes or when the interpreter's exit hook runs, whichever comes first: a static that still
// holds it when the process ends then has nothing of Python left to release.
#include <memory>

#include <pybind11/pybind11.h>

namespace vt {

class HeldPyObject {
 public:
  explicit HeldPyObject(pybind11::object object);  // GIL held

  // The object, or None once the exit has let it go. GIL held.
  pybind11::object get() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vt
