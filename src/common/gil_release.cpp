/*
 * Pairs PyEval_SaveThread with a restore guarded by taking_gil, and combines the finalizing flag
 * with the thread's identity to tell whether this thread may still take the GIL.
 */
#include "common/gil_release.hpp"

#include <Python.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vt {
namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

// On Linux the first thread's id equals the process id.
bool on_first_thread() { return syscall(SYS_gettid) == getpid(); }

void hold_this_thread() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool holds_gil() { return Py_IsInitialized() && PyGILState_Check(); }

bool python_ending_for_this_thread() { return finalizing() && !on_first_thread(); }

void restore_python_thread(void* thread_state) {
  taking_gil([thread_state] { PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state)); });
}

// PyEval_SaveThread needs the GIL held, hence the check; a null state makes the destructor do
// nothing.
GilReleaseIfHeld::GilReleaseIfHeld() : thread_state_(holds_gil() ? PyEval_SaveThread() : nullptr) {}

GilReleaseIfHeld::~GilReleaseIfHeld() {
  if (thread_state_) restore_python_thread(thread_state_);
}

}  // namespace vt
