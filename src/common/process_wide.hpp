#pragma once
// One object for the whole process, shared by every extension module of the package. Each module
// links its own copy of src/common, so such an object is kept in pybind11's data shared by the
// modules (by name) and each module looks it up once.
#include <atomic>

namespace vt {

// The object that `find_or_make` gives (it finds the shared one or makes it; GIL held), asked for
// the first time this module needs it and kept from then on. Any thread once found.
template <class T, T* (*find_or_make)()>
T& process_wide() {
  static std::atomic<T*> found{nullptr};
  T* object = found.load(std::memory_order_acquire);
  if (!object) {
    object = find_or_make();
    found.store(object, std::memory_order_release);
  }
  return *object;
}

}  // namespace vt
