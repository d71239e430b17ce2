#include "common/interpreter_exit.hpp"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/process_wide.hpp"
#include "common/signal_wait.hpp"

namespace py = pybind11;

namespace vt {
namespace {

// Long enough for requests in progress (5 s of grace), the stop sequence and a model load.
constexpr auto kExitWait = std::chrono::seconds(60);
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// The name under which the modules find the one registry (pybind11's data shared by modules).
constexpr const char* kRegistryName = "vantrel_anpr.exit_activities";

using ThreadKey = unsigned long;  // pthread_self()
using Actions = std::map<unsigned long long, std::function<void()>>;

struct Stop {
  std::function<void()> stop;
  ExitWait wait;
  ExitStep step;
};
using Stops = std::map<unsigned long long, Stop>;

struct Activities {
  std::mutex mutex;
  std::condition_variable changed;  // an activity, a job or a run ended, or the wait for runs did
  Stops stops;                      // what the exit waits for, with how to stop it
  std::multiset<unsigned long long> jobs;  // WaitedForBeforeAtexit alive, when each began
  Actions releases;                 // what lets go of Python objects at exit
  std::unordered_map<ThreadKey, int> stopped_threads;  // ExitStopsThisThread alive, per thread
  std::unordered_map<ThreadKey, int> program_work;     // ProgramWorkOnThisThread alive, per thread
  int runs = 0;                                        // ModelRun alive
  bool draining_runs = false;                          // the exit waits for the runs in progress
  unsigned long long next_id = 1;
  int steps_begun = 0;         // how many of the exit's steps (ExitStep, in order) have begun
  bool over = false;           // the atexit hook waits for nothing more
  bool jobs_given_up = false;  // Ctrl-C ended the threading shutdown's wait for jobs
};

// The registry this module made, when it was the first to ask for one.
Activities* g_made_here = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

// In a child made by fork(), only the forking thread exists: the parent's activities are not the
// child's, and the lock may have been held by a thread that is gone. Lock, wake-up and tables are
// made anew in place (the old ones are abandoned, never destroyed).
void start_empty_in_child() {
  Activities& all = *g_made_here;
  new (&all.mutex) std::mutex;
  new (&all.changed) std::condition_variable;
  new (&all.stops) Stops;
  new (&all.jobs) std::multiset<unsigned long long>;
  new (&all.releases) Actions;
  new (&all.stopped_threads) std::unordered_map<ThreadKey, int>;
  new (&all.program_work) std::unordered_map<ThreadKey, int>;
  all.runs = 0;
  all.draining_runs = false;
  all.steps_begun = 0;
  all.over = false;
  all.jobs_given_up = false;
}

// A thread that Python's finalization unwinds from where it takes the GIL back ends here when the
// unwinding reaches a frame that may not throw (ONNX Runtime's own GIL guard after a model run,
// a destructor): such a thread is held for ever, as Python 3.14 holds it, rather than aborting
// the process. Every other termination goes on as before.
[[noreturn]] void terminate_or_hold() {
  if (python_ending_for_this_thread()) hold_this_thread();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// A hook as Python calls it: a plain built-in function, so that Python names it plainly when
// Ctrl-C interrupts it ("Exception ignored in atexit callback: <built-in function ...>").
template <void (*run)()>
PyObject* hook(PyObject*, PyObject*) {
  try {
    run();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook = {"vantrel_anpr_exit", &hook<stop_for_interpreter_exit>, METH_NOARGS,
                           "Ends the package's work before the interpreter ends."};
PyMethodDef g_threading_exit_hook = {"vantrel_anpr_threading_exit", &hook<finish_jobs_for_threading_exit>,
                                     METH_NOARGS, "Waits for the worker pools' jobs before the atexit hooks run."};

py::object new_hook(PyMethodDef& definition) {
  const auto made = py::reinterpret_steal<py::object>(PyCFunction_New(&definition, nullptr));
  if (!made) throw py::error_already_set();
  return made;
}

Activities* find_or_make_registry() {
  // Without an interpreter (native unit tests) each module keeps its own.
  if (!Py_IsInitialized()) {
    static Activities* local = new Activities;
    return local;
  }
  // The GIL serialises every module's first lookup, so exactly one registry is made.
  GilAcquire gil;
  if (void* shared = py::get_shared_data(kRegistryName)) return static_cast<Activities*>(shared);
  g_made_here = new Activities;  // never destroyed: threads may end activities while statics go
  py::set_shared_data(kRegistryName, g_made_here);
  pthread_atfork(nullptr, nullptr, &start_empty_in_child);
  g_previous_terminate = std::set_terminate(&terminate_or_hold);
  py::module_::import("atexit").attr("register")(new_hook(g_exit_hook));
  // Where a ThreadPoolExecutor registers its own wait. A package first imported once the threading
  // shutdown has begun has no job of that time to wait for.
  try {
    py::module_::import("threading").attr("_register_atexit")(new_hook(g_threading_exit_hook));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
  }
  return g_made_here;
}

Activities& activities() { return process_wide<Activities, find_or_make_registry>(); }

unsigned long long add(Actions Activities::*table, std::function<void()> action) {
  Activities& all = activities();
  std::lock_guard lock(all.mutex);
  const unsigned long long id = all.next_id++;
  (all.*table).emplace(id, std::move(action));
  return id;
}

template <class Table>
void remove(Table Activities::*table, unsigned long long id) {
  Activities& all = activities();
  {
    std::lock_guard lock(all.mutex);
    (all.*table).erase(id);
  }
  all.changed.notify_all();
}

bool none_left(const Stops& stops, ExitWait wait) {
  return std::none_of(stops.begin(), stops.end(), [wait](const auto& entry) { return entry.second.wait == wait; });
}

bool none_left(const Stops& stops, ExitStep step) {
  return std::none_of(stops.begin(), stops.end(), [step](const auto& entry) { return entry.second.step == step; });
}

bool none_left(const Stops& stops, ExitStep step, ExitWait wait) {
  return std::none_of(stops.begin(), stops.end(),
                      [&](const auto& entry) { return entry.second.step == step && entry.second.wait == wait; });
}

// Whether the exit's `step` has begun, so that an activity of that step is stopped as it registers.
bool begun(const Activities& all, ExitStep step) { return all.steps_begun > static_cast<int>(step); }

// Begins the exit's `step`, when it has not begun yet: stops each activity of that step. GIL or not.
void begin_step(Activities& all, ExitStep step) {
  std::lock_guard lock(all.mutex);
  if (begun(all, step)) return;
  all.steps_begun = static_cast<int>(step) + 1;
  for (const auto& [id, activity] : all.stops)
    if (activity.step == step && activity.stop) activity.stop();
}

}  // namespace

void register_exit_hook() { activities(); }

ExitWaitsFor::ExitWaitsFor(std::function<void()> stop, ExitWait wait, ExitStep step) {
  Activities& all = activities();
  bool stopped = false;
  {
    std::lock_guard lock(all.mutex);
    stopped = begun(all, step);
    if (!all.over) {
      id_ = all.next_id++;
      all.stops.emplace(id_, Stop{stop, wait, step});
    }
  }
  // The exit has already stopped what was there in this step: this activity is stopped at once too.
  if (stopped && stop) stop();
}

ExitWaitsFor::~ExitWaitsFor() { release(); }

ExitWaitsFor::ExitWaitsFor(ExitWaitsFor&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

void ExitWaitsFor::release() {
  if (!id_) return;
  remove(&Activities::stops, id_);
  id_ = 0;
}

WaitedForBeforeAtexit::WaitedForBeforeAtexit(Kind kind, const WaitedForBeforeAtexit* submitted_by) {
  // A request's job is its server's: the atexit hook's stop of that server ends it, within the
  // grace and the cut of its transfers, where a wait before the hook would hold the stop for as
  // long as an outgoing call lasts.
  if (kind == Not) return;
  Activities& all = activities();
  std::lock_guard lock(all.mutex);
  begun_ = submitted_by && submitted_by->begun_ ? submitted_by->begun_ : all.next_id++;
  all.jobs.insert(begun_);
}

WaitedForBeforeAtexit::~WaitedForBeforeAtexit() {
  if (!begun_) return;
  Activities& all = activities();
  {
    std::lock_guard lock(all.mutex);
    // After a fork() the child's registry no longer holds the parent's jobs.
    if (const auto it = all.jobs.find(begun_); it != all.jobs.end()) all.jobs.erase(it);
  }
  all.changed.notify_all();
}

WaitedForBeforeAtexit::WaitedForBeforeAtexit(WaitedForBeforeAtexit&& other) noexcept
    : begun_(std::exchange(other.begun_, 0)) {}

namespace {

void count_thread(std::unordered_map<ThreadKey, int> Activities::*table) {
  Activities& all = activities();
  std::lock_guard lock(all.mutex);
  ++(all.*table)[pthread_self()];
}

void uncount_thread(std::unordered_map<ThreadKey, int> Activities::*table) {
  Activities& all = activities();
  std::lock_guard lock(all.mutex);
  // After a fork() the child's registry no longer knows the parent's threads.
  auto entry = (all.*table).find(pthread_self());
  if (entry != (all.*table).end() && --entry->second == 0) (all.*table).erase(entry);
}

bool thread_counted(std::unordered_map<ThreadKey, int> Activities::*table) {
  Activities& all = activities();
  std::lock_guard lock(all.mutex);
  return (all.*table).count(pthread_self()) != 0;
}

}  // namespace

ExitStopsThisThread::ExitStopsThisThread() { count_thread(&Activities::stopped_threads); }

ExitStopsThisThread::~ExitStopsThisThread() { uncount_thread(&Activities::stopped_threads); }

bool ExitStopsThisThread::current() { return thread_counted(&Activities::stopped_threads); }

ProgramWorkOnThisThread::ProgramWorkOnThisThread() { count_thread(&Activities::program_work); }

ProgramWorkOnThisThread::~ProgramWorkOnThisThread() { uncount_thread(&Activities::program_work); }

bool ProgramWorkOnThisThread::current() { return thread_counted(&Activities::program_work); }

ModelRun::ModelRun() {
  Activities& all = activities();
  std::unique_lock lock(all.mutex);
  while (all.draining_runs && !on_first_thread()) {
    lock.unlock();
    // Taking the GIL back holds this thread for ever once the interpreter finalizes.
    without_gil([&all] {
      std::unique_lock wait(all.mutex);
      all.changed.wait(wait, [&all] { return !all.draining_runs; });
    });
    lock.lock();
  }
  ++all.runs;
}

ModelRun::~ModelRun() {
  Activities& all = activities();
  {
    std::lock_guard lock(all.mutex);
    --all.runs;
  }
  all.changed.notify_all();
}

ReleasedAtExit::ReleasedAtExit(std::function<void()> release)
    : id_(add(&Activities::releases, std::move(release))) {}

ReleasedAtExit::~ReleasedAtExit() { remove(&Activities::releases, id_); }

void finish_jobs_for_threading_exit() {
  Activities& all = activities();
  unsigned long long begun_before = 0;
  {
    std::lock_guard lock(all.mutex);
    begun_before = all.next_id;
  }
  try {
    without_gil([&] {
      wait_unless_signalled(all.mutex, all.changed, kNoDeadline,
                            [&] { return all.jobs.empty() || *all.jobs.begin() >= begun_before; });
    });
  } catch (py::error_already_set&) {
    std::lock_guard lock(all.mutex);
    all.jobs_given_up = true;
    throw;
  }
}

void stop_for_interpreter_exit() {
  Activities& all = activities();
  std::exception_ptr interrupted;
  try {
    without_gil([&] {
      auto deadline = std::chrono::steady_clock::now() + kExitWait;
      // The servers stop first, as on SIGTERM: they stop accepting, and what they accepted still
      // finds the worker pools, transfers and threads that it needs until it is answered.
      begin_step(all, ExitStep::Accepting);
      try {
        wait_unless_signalled(all.mutex, all.changed, deadline,
                              [&] { return none_left(all.stops, ExitStep::Accepting); });
        // A server that answers what its requests began, however long that takes, is waited for
        // until done, and that time counts against no bound.
        const auto unbounded_from = std::chrono::steady_clock::now();
        wait_unless_signalled(all.mutex, all.changed, kNoDeadline,
                              [&] { return none_left(all.stops, ExitStep::Accepting, ExitWait::UntilDone); });
        deadline += std::chrono::steady_clock::now() - unbounded_from;
      } catch (...) {
        begin_step(all, ExitStep::Rest);
        throw;
      }
      begin_step(all, ExitStep::Rest);
      wait_unless_signalled(all.mutex, all.changed, deadline,
                            [&] { return none_left(all.stops, ExitWait::Bounded); });
      // The time spent on work waited for until done counts against no bound.
      const auto unbounded_from = std::chrono::steady_clock::now();
      // What registers once this wait is over is not waited for, so the wait ends in the same
      // step (under the lock) as registrations end.
      wait_unless_signalled(all.mutex, all.changed, kNoDeadline, [&] {
        all.over = all.jobs_given_up || none_left(all.stops, ExitWait::UntilDone);
        return all.over;
      });
      deadline += std::chrono::steady_clock::now() - unbounded_from;
      {
        std::lock_guard lock(all.mutex);
        all.draining_runs = true;
      }
      wait_unless_signalled(all.mutex, all.changed, deadline, [&] { return all.runs == 0; });
    });
  } catch (py::error_already_set&) {
    interrupted = std::current_exception();
  }
  // The GIL is back, so no run can begin before the interpreter goes on: the threads that wait
  // to begin one need it first.
  Actions releases;
  {
    std::lock_guard lock(all.mutex);
    all.over = true;
    all.draining_runs = false;
    releases.swap(all.releases);
  }
  all.changed.notify_all();
  for (const auto& [id, release] : releases) release();
  if (interrupted) std::rethrow_exception(interrupted);
}

}  // namespace vt
