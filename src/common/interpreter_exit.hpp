#pragma once
// Native work ends before the interpreter does. Once Python finalizes, it no longer lets other
// threads take the GIL: Python 3.11 to 3.13 end such a thread where it waits, in the package's
// own code or in any Python code or library that the package calls (a model session, a picture
// decoder, a callback), and unwinding the package's native frames then releases Python objects
// without the GIL or stops in a noexcept frame. So a hook that Python runs at exit, before
// finalizing, asks every registered activity to stop and waits for each to end, and from then on
// a thread of the program's that calls into the package is held for ever instead.
//
// The registry is one for the whole process, shared by every extension module of the package, so
// that the hook also reaches what another module runs (a model download of the model store while
// the server's hook stops serving). A child made by fork() starts with an empty registry: the
// threads behind the parent's activities do not exist in it.
#include <functional>

namespace vt {

// While alive, an activity the interpreter's exit waits for: a serve() in progress, a thread of
// the server's own, an HTTP transfer. `stop`, when given, is called by the exit hook to end it
// (under a lock, with or without the GIL: it must only signal). Any thread; movable.
class ExitWaitsFor {
 public:
  explicit ExitWaitsFor(std::function<void()> stop = {});
  ~ExitWaitsFor();
  ExitWaitsFor(ExitWaitsFor&& other) noexcept;
  ExitWaitsFor& operator=(ExitWaitsFor&&) = delete;
  ExitWaitsFor(const ExitWaitsFor&) = delete;
  ExitWaitsFor& operator=(const ExitWaitsFor&) = delete;

  // Ends the registration early (as the destructor does).
  void release();

 private:
  unsigned long long id_ = 0;  // 0: not registered
};

// While alive, this thread runs the package's code. Made on every call from Python into the
// package (the bindings' call guard, see py_call_gate.hpp) and at the start of each thread of the
// package's own; nested ones only count.
//  - A call: the interpreter's exit waits for the outermost one of a thread to return. A call that
//    a thread other than the first begins, outside any other, once the exit hook has run holds
//    that thread for ever, without the GIL.
//  - A thread of the package's own (OwnThread): never held here; it ends when the package stops
//    it, and the calls it makes are never held either.
class InPackage {
 public:
  enum Kind { Call, OwnThread };
  explicit InPackage(Kind kind = Call);
  ~InPackage();
  InPackage(const InPackage&) = delete;
  InPackage& operator=(const InPackage&) = delete;

 private:
  unsigned long long id_ = 0;  // the outermost call's registration, 0 otherwise
};

// The exit hook: stops every activity that can be stopped and waits, without the GIL, until all
// have ended (within a generous deadline). Activities that begin from then on are stopped at once.
// Python runs it at exit once any module has used the registry. GIL held.
void stop_for_interpreter_exit();

}  // namespace vt
