#pragma once
// Releasing the GIL around native work that may be reached with or without it, and taking it back
// safely while the interpreter ends.
#include <cxxabi.h>

namespace vt {

// True when this thread holds the GIL of a live interpreter.
bool holds_gil();

// True on the process's first thread, the one that runs the program and finalizes the interpreter
// (in a child made by fork(), the thread that forked).
bool on_first_thread();

// True once the interpreter is being finalized by a thread other than this one: Python no longer
// lets this thread take the GIL (3.11 to 3.13 end it with pthread_exit, whose unwinding through
// a destructor or a noexcept function terminates the process; 3.14 holds it for ever).
bool python_ending_for_this_thread();

// Holds this thread for ever (it sleeps): what becomes of a thread that may no longer run Python.
[[noreturn]] void hold_this_thread();

// Runs `take`, a call that takes the GIL, and returns what it returns. Once the interpreter is
// being finalized by another thread, this thread is held for ever instead, as Python 3.14 does,
// so that it never unwinds through native frames: before the call, or when Python ends the
// thread inside it. Every place where native code takes the GIL goes through here.
template <class Take>
decltype(auto) taking_gil(Take&& take) {
  if (python_ending_for_this_thread()) hold_this_thread();
  try {
    return take();
  } catch (abi::__forced_unwind&) {
    // Finalizing began while this thread waited for the GIL; Python ends it here.
    hold_this_thread();
  }
}

// Takes the GIL back (through taking_gil) with a thread state saved by PyEval_SaveThread.
void restore_python_thread(void* thread_state);

// Releases the GIL for its lifetime when the constructing thread holds it; does nothing otherwise.
class GilReleaseIfHeld {
 public:
  GilReleaseIfHeld();
  ~GilReleaseIfHeld();
  GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
  GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;

 private:
  void* thread_state_;  // PyThreadState* saved on release, null when nothing was released
};

// Runs `fn` with the GIL released when the calling thread holds it.
template <class F>
auto without_gil(F&& fn) {
  GilReleaseIfHeld release;
  return fn();
}

}  // namespace vt
