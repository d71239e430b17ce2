#pragma once
// Releasing the GIL around native work that may be reached with or without it.

namespace vt {

// True when this thread holds the GIL of a live interpreter.
bool holds_gil();

// True once the interpreter is being finalized by a thread other than this one: Python no longer
// lets this thread take the GIL (3.11 to 3.13 end it with pthread_exit, whose unwinding through
// a destructor or a noexcept function terminates the process; 3.14 holds it for ever).
bool python_ending_for_this_thread();

// Takes the GIL back with a thread state saved by PyEval_SaveThread. Once the interpreter is
// being finalized by another thread, this thread is held for ever instead, as Python 3.14 does,
// so that it never unwinds through native frames.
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
