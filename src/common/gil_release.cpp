#include "common/gil_release.hpp"

#include <Python.h>

namespace vt {

bool holds_gil() { return Py_IsInitialized() && PyGILState_Check(); }

GilReleaseIfHeld::GilReleaseIfHeld() : thread_state_(holds_gil() ? PyEval_SaveThread() : nullptr) {}

GilReleaseIfHeld::~GilReleaseIfHeld() {
  if (thread_state_) PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state_));
}

}  // namespace vt
