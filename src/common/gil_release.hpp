#pragma once
// Releasing the GIL around native work that may be reached with or without it.

namespace vt {

// True when this thread holds the GIL of a live interpreter.
bool holds_gil();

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
