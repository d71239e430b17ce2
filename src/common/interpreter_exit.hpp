#pragma once
// The package's part in the interpreter's exit, which follows Python's own rules: what the
// program is still waited for ends before the interpreter does, every atexit hook may use the
// package from any thread, and a thread still inside the package once the interpreter finalizes
// is dropped as Python drops a daemon thread.
//
// Two hooks are registered when the first module of the package loads.
//  - The first runs in Python's threading shutdown, before any atexit hook, where Python waits for
//    a ThreadPoolExecutor's jobs: it waits for the worker pools' jobs submitted until then, however
//    long they take, but stops nothing (a server serving on a thread that Python joins next goes
//    on with its pool). The jobs of a server's requests are not among them: the second hook's stop
//    of that server ends them, as a stop on SIGTERM does.
//  - The second runs among the atexit hooks, after those the program registers later. It stops
//    what the package runs on threads of its own or on a thread that serves (a serve() in progress,
//    the server's threads, worker pools, their HTTP transfers) and waits until it has ended, as
//    Python waits for its non-daemon threads. It stops in two steps, as a server stops on SIGTERM:
//    first the servers that accept requests, which answer what they accepted and run their stop
//    sequence, while everything those requests use (worker pools, transfers, threads) goes on;
//    once they have ended, everything else. Then it waits for the model runs in progress (ONNX
//    Runtime takes the GIL back after a run in a frame that cannot be unwound), and lets go of the
//    Python objects that the package's statics hold. What registers once it has waited is not
//    waited for (ExitWaitsFor::waited_for), so the worker pools refuse new jobs from then on.
// Ctrl-C ends their waits at once; once it has ended the first, the worker pools' work is waited
// for no more, as Python then joins no thread pool's threads. No model run is held from then
// on. Once Python finalizes, 3.11 to 3.13 end a thread where it takes the GIL back, by unwinding
// it; 3.14 holds it for ever.
// A thread that would be unwound through the package's frames (which would release Python objects
// without the GIL) is held for ever instead: where the package takes the GIL (taking_gil), where
// it calls into Python (call_python), and where such an unwinding reaches a frame that may not
// throw (the terminate handler installed with the hooks).
//
// The registry is one for the whole process, shared by every extension module of the package, so
// that the hooks also reach what another module runs (a model download of the model store while
// the server's hook stops serving). A child made by fork() starts with an empty registry: the
// threads behind the parent's activities do not exist in it.
#include <functional>

namespace vt {

// Registers the exit hooks once per process. Called when each module loads. GIL held.
void register_exit_hook();

// How long the atexit hook waits for an activity once it has stopped it.
enum class ExitWait {
  Bounded,    // at most one minute for all such activities together
  UntilDone,  // until it ends, as Python waits for a thread pool's work (Ctrl-C ends the wait)
};

// Which of the atexit hook's two steps stops an activity.
enum class ExitStep {
  Accepting,  // first: a server accepting requests, until its stop sequence has run
  Rest,       // once every Accepting activity has ended (or, for the bounded ones, the bound has passed)
};

// While alive, an activity the interpreter's exit waits for: a serve() in progress, a thread of
// the server's own, an HTTP transfer of such a thread, a worker of a pool. `stop`, when given, is
// called by the atexit hook in the activity's `step` to end it (under a lock, with or without the
// GIL: it must only signal); an activity that registers once its step has begun is stopped at
// once. Any thread; movable.
class ExitWaitsFor {
 public:
  explicit ExitWaitsFor(std::function<void()> stop = {}, ExitWait wait = ExitWait::Bounded,
                        ExitStep step = ExitStep::Rest);
  ~ExitWaitsFor();
  ExitWaitsFor(ExitWaitsFor&& other) noexcept;
  ExitWaitsFor& operator=(ExitWaitsFor&&) = delete;
  ExitWaitsFor(const ExitWaitsFor&) = delete;
  ExitWaitsFor& operator=(const ExitWaitsFor&) = delete;

  // Ends the registration early (as the destructor does).
  void release();

  // False once released, or when the atexit hook had already ended its waits as it was made:
  // then nothing waits for this activity.
  bool waited_for() const { return id_ != 0; }

 private:
  unsigned long long id_ = 0;  // 0: not registered
};

// While alive, a job of a worker pool, queued or running: the threading shutdown waits for those
// submitted before it began, and for those that they submit meanwhile (`submitted_by`, the job
// running on the submitting thread); not for a request's job (`Not`), which the stop of its
// server ends, as on SIGTERM. Any thread; movable.
class WaitedForBeforeAtexit {
 public:
  enum Kind { Waited, Not };
  WaitedForBeforeAtexit(Kind kind, const WaitedForBeforeAtexit* submitted_by);
  ~WaitedForBeforeAtexit();
  WaitedForBeforeAtexit(WaitedForBeforeAtexit&& other) noexcept;
  WaitedForBeforeAtexit& operator=(WaitedForBeforeAtexit&&) = delete;
  WaitedForBeforeAtexit(const WaitedForBeforeAtexit&) = delete;
  WaitedForBeforeAtexit& operator=(const WaitedForBeforeAtexit&) = delete;

 private:
  unsigned long long begun_ = 0;  // when its first submitted ancestor was; 0: not waited for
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

// While alive, the calling thread, one that the exit stops, runs work of the program's own (a
// worker pool's job that no request submitted): a server's stop leaves it be and does not cut its
// outgoing transfers, while the interpreter's exit still stops it. Known to every module of the
// package, as transfers run in several. Nests.
class ProgramWorkOnThisThread {
 public:
  ProgramWorkOnThisThread();
  ~ProgramWorkOnThisThread();
  ProgramWorkOnThisThread(const ProgramWorkOnThisThread&) = delete;
  ProgramWorkOnThisThread& operator=(const ProgramWorkOnThisThread&) = delete;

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

// The threading shutdown's hook (see above). GIL held; raises KeyboardInterrupt when Ctrl-C ends
// its wait.
void finish_jobs_for_threading_exit();

// The atexit hook (see above). GIL held; raises KeyboardInterrupt when Ctrl-C ends a wait.
void stop_for_interpreter_exit();

}  // namespace vt
