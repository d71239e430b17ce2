#pragma once
// Taking the GIL from native code on any thread, safely while the interpreter ends.
#include <pybind11/pybind11.h>

#include <optional>

namespace vt {

// pybind11's gil_scoped_acquire taken through taking_gil: once the interpreter is being finalized
// by another thread, the constructing thread is held for ever instead of being ended by Python
// half-way through native frames.
class GilAcquire {
 public:
  GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  std::optional<pybind11::gil_scoped_acquire> gil_;
};

}  // namespace vt
