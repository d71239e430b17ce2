#pragma once
// The package's part in the interpreter's exit, which follows Python's own rules: what the
// program is still waited for ends before the interpreter does, every atexit hook may use the
// package from any thread, and a thread still inside the package once the interpreter finalizes
// is dropped as Python drops a daemon thread.
//
// Python runs the exit hook below among its atexit hooks; it is registered when the first module
// of the package loads, so that hooks the program registers later run before it. The hook
//  - stops what the package runs on threads of its own or on a thread that serves (a serve() in
//    progress, the server's threads, worker pools, their HTTP transfers) and waits until it has
//    ended, as Python waits for its non-daemon threads;
//  - waits for the model runs in progress: ONNX Runtime takes the GIL back after a run in a frame
//    that cannot be unwound;
//  - lets go of the Python objects that the package's statics hold.
// Ctrl-C ends its waits at once. Nothing is held or refused from then on. Once Python finalizes,
// 3.11 to 3.13 end a thread where it takes the GIL back, by unwinding it; 3.14 holds it for ever.
// A thread that would be unwound through the package's frames (which would release Python objects
// without the GIL) is held for ever instead: where the package takes the GIL (taking_gil), where
// it calls into Python (call_python), and where such an unwinding reaches a frame that may not
// throw (the terminate handler installed with the hook).
//
// The registry is one for the whole process, shared by every extension module of the package, so
// that the hook also reaches what another module runs (a model download of the model store while
// the server's hook stops serving). A child made by fork() starts with an empty registry: the
// threads behind the parent's activities do not exist in it.
#include <functional>

namespace vt {

// Registers the exit hook once per process. Called when each module loads. GIL held.
void register_exit_hook();

// While alive, an activity the interpreter's exit waits for: a serve() in progress, a thread of
// the server's own, an HTTP transfer of such a thread. `stop`, when given, is called by the exit
// hook to end it (under a lock, with or without the GIL: it must only signal). Any thread;
// movable.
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

// While alive, what this thread does is stopped by the interpreter's exit, which waits for it: set
// on the threads of the server's own and on a thread that serves. An HTTP transfer is cancelled at
// exit only on such a thread; on any other the exit leaves it be, as Python leaves a daemon
// thread's work. Nests.
class ExitStopsThisThread {
 public:
  ExitStopsThisThread();
  ~ExitStopsThisThread();
  ExitStopsThisThread(const ExitStopsThisThread&) = delete;
  ExitStopsThisThread& operator=(const ExitStopsThisThread&) = delete;

  static bool current();
};

// While alive, a model run in progress, which the exit hook waits for. Made with the GIL held.
// While the hook waits for the runs in progress, a new one on a thread other than the first waits
// (without the GIL) until that wait is over.
class ModelRun {
 public:
  ModelRun();
  ~ModelRun();
  ModelRun(const ModelRun&) = delete;
  ModelRun& operator=(const ModelRun&) = delete;
};

// While alive, `release` lets go of Python objects that a static of the package holds; the exit
// hook calls it (GIL held) after its waits, so that no static destructor touches Python once the
// interpreter is gone. Any thread; `release` must not throw.
class ReleasedAtExit {
 public:
  explicit ReleasedAtExit(std::function<void()> release);
  ~ReleasedAtExit();
  ReleasedAtExit(const ReleasedAtExit&) = delete;
  ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;

 private:
  unsigned long long id_;
};

// The exit hook (see above). GIL held; raises KeyboardInterrupt when Ctrl-C ends a wait.
void stop_for_interpreter_exit();

}  // namespace vt
