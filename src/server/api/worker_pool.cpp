#include "server/api/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_call.hpp"
#include "common/signal_wait.hpp"
#include "server/core/module_values.hpp"
#include "server/core/request_work.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

constexpr const char* kBroken = "A thread initializer failed, the thread pool is not usable anymore";
constexpr const char* kAfterShutdown = "cannot schedule new futures after shutdown";
constexpr const char* kAfterExit = "cannot schedule new futures after interpreter shutdown";

// One submitted call. Its Python objects are made, used and dropped with the GIL held only. The
// threading shutdown waits for it while it lives, if it was submitted before that and is not a
// request's (`request`, see RequestSubmission).
struct Job {
  py::object future;
  py::object fn;
  py::tuple args;
  py::dict kwargs;
  WaitedForBeforeAtexit before_atexit;
  bool request = false;
};

// RequestSubmission's alive on this thread.
thread_local int t_request_submissions = 0;

// The exception a job raised, carrying its traceback as one caught in Python does.
py::object raised(const py::error_already_set& error) {
  py::object exception = error.value();
  const auto carried = py::reinterpret_steal<py::object>(PyException_GetTraceback(exception.ptr()));
  if (!carried && error.trace()) PyException_SetTraceback(exception.ptr(), error.trace().ptr());
  return exception;
}

// Runs the job and settles its future, as concurrent.futures does: nothing when the future was
// cancelled meanwhile, the exception the call raised otherwise. GIL held. The job's code and the
// future's own run through call_python: a worker still inside them when the interpreter ends is
// held there, never unwound.
void run(Job& job) {
  if (!call_python(job.future.attr("set_running_or_notify_cancel")).cast<bool>()) return;
  py::object outcome;
  const char* settle = "set_result";
  try {
    outcome = call_python_with(job.fn, job.args, &job.kwargs);
  } catch (py::error_already_set& e) {
    outcome = raised(e);
    settle = "set_exception";
  }
  try {
    call_python(job.future.attr(settle), outcome);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("settling a worker pool's future");
  }
}

py::object broken_pool_error() {
  return py::module_::import("concurrent.futures.thread").attr("BrokenThreadPool")(kBroken);
}

// Fails the future of a job that will never run with `error`; a future cancelled meanwhile stays
// as it is. Never throws, so that a worker still ends as counted. GIL held.
void fail_unrun(Job& job, const py::object& error) {
  try {
    call_python(job.future.attr("set_exception"), error);
  } catch (py::error_already_set& e) {
    if (!e.matches(py::module_::import("concurrent.futures").attr("InvalidStateError")))
      e.discard_as_unraisable("failing a worker pool's future");
  }
}

void fail_broken(Job& job) { fail_unrun(job, broken_pool_error()); }

// What a stopping server's requests are told of a recognition that will not run. GIL held.
py::object stopping_error() {
  return vt::server::module_value("HTTPException")(vt::server::kStoppingStatus, vt::server::kStoppingDetail);
}

// Set from the end of a stopping server's grace until the next start (refuse_request_jobs); read
// and written under the registry's lock.
bool g_refusing_request_jobs = false;

// ThreadPoolExecutor's default size: the cores this process may use (as Python counts them) + 4,
// at most 32.
py::object default_max_workers() {
  const py::module_ os = py::module_::import("os");
  const py::object count = py::hasattr(os, "process_cpu_count") ? os.attr("process_cpu_count")() : os.attr("cpu_count")();
  return py::int_(std::min(32L, (count.is_none() ? 1L : count.cast<long>()) + 4));
}

// How many threads `max_workers` lets the pool start: the number of counts from 0 that stay below
// it, as a thread pool compares them (a real 2.5 allows 3); past an int, as many as an int holds.
int thread_limit(const py::object& max_workers) {
  try {
    py::object whole = PyIndex_Check(max_workers.ptr()) ? max_workers
                                                         : py::module_::import("math").attr("ceil")(max_workers);
    const auto limit = py::reinterpret_steal<py::object>(PyNumber_Index(whole.ptr()));
    if (!limit) throw py::error_already_set();
    const long long count = PyLong_AsLongLong(limit.ptr());
    if (count == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return INT_MAX;
    }
    return static_cast<int>(std::clamp<long long>(count, 1, INT_MAX));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    return INT_MAX;
  }
}

std::atomic<unsigned> g_unnamed_pools{0};

// The job that this thread runs, when it is a worker of a pool.
thread_local const Job* t_running = nullptr;

// Shows the calling worker to Python as a thread pool's worker is shown: not a daemon, so that the
// threads its jobs start are ones that Python waits for at exit. Underneath it stays a daemon
// thread, which Python's join of the program's threads leaves be: the pool outlives that join
// (see the header). Thread's own setter refuses a started thread, hence the attribute. GIL held.
void show_as_ordinary_thread() {
  py::module_::import("threading").attr("current_thread")().attr("_daemonic") = false;
}

// Every pool alive, so that a child made by fork() can start each one afresh.
struct Pools {
  std::mutex mutex;
  std::set<WorkerPool::Shared*> alive;
};

Pools* g_pools = nullptr;

void start_pools_in_child();

Pools& pools() {
  static Pools* made = [] {
    g_pools = new Pools;  // never destroyed: pools may end while statics go
    pthread_atfork(nullptr, nullptr, &start_pools_in_child);
    return g_pools;
  }();
  return *made;
}

}  // namespace

struct WorkerPool::Shared {
  Shared(py::object given, int limit, py::object prefix, py::object init, py::object init_args)
      : max_workers_given(std::move(given)),
        max_workers(limit),
        thread_name_prefix(std::move(prefix)),
        initializer(std::move(init)),
        initargs(std::move(init_args)) {
    std::lock_guard lock(pools().mutex);
    pools().alive.insert(this);
    refusing_requests = g_refusing_request_jobs;
  }

  ~Shared() {
    std::lock_guard lock(pools().mutex);
    pools().alive.erase(this);
  }

  // Takes no new work, as shut down (`shut_down`) or for the interpreter's exit (`exit_closed`);
  // the workers end once the queue is empty. Any thread, GIL or not.
  void close(bool Shared::*reason) {
    {
      std::lock_guard lock(mutex);
      this->*reason = true;
    }
    wake.notify_all();
  }

  // In a child made by fork(), only the forking thread exists: the pool's workers are the parent's
  // but for that thread, and so are the jobs queued, which the parent runs. Lock and wake-ups are
  // made anew in place, as another thread may have held them; the queued jobs are abandoned, as
  // letting go of their Python objects cannot wait until Python is ready again in the child.
  void start_in_child() {
    new (&mutex) std::mutex;
    new (&wake) std::condition_variable;
    new (&ended) std::condition_variable;
    const bool forked_on_worker = workers.count(pthread_self()) != 0;
    workers.clear();
    if (forked_on_worker) workers.insert(pthread_self());
    threads = forked_on_worker ? 1 : 0;
    idle = 0;
    new std::deque<std::unique_ptr<Job>>(std::move(jobs));
    jobs.clear();
  }

  bool closed() const { return shut_down || exit_closed; }

  // Refuses request jobs from now on and moves those queued to `dropped`; or lets them in again.
  void refuse_requests(bool refuse, std::vector<std::unique_ptr<Job>>& dropped) {
    std::lock_guard lock(mutex);
    refusing_requests = refuse;
    if (!refuse) return;
    for (auto it = jobs.begin(); it != jobs.end();) {
      if ((*it)->request) {
        dropped.push_back(std::move(*it));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A worker's life, on a Python thread of its own (GIL held): the initializer, the job it was
  // started for, then queued ones until the pool is closed and nothing is left. Its registration
  // with the interpreter's exit, `activity`, ends with it.
  void work(std::unique_ptr<Job> job, ExitWaitsFor activity) {
    const ExitWaitsFor until_worker_ends = std::move(activity);
    const ExitStopsThisThread stopped_at_exit;
    const ThreadOfPool member(*this);
    show_as_ordinary_thread();
    if (!initialized()) {
      fail_broken(*job);
      job.reset();
      break_pool();
    }
    while (job) {
      t_running = job.get();
      {
        // A stopping server cuts the outgoing transfers of its requests' work only, and a forced
        // stop keeps only that work from storing.
        std::optional<ProgramWorkOnThisThread> programs_own;
        std::optional<vt::server::RequestWork> requests_work;
        if (job->request) requests_work.emplace();
        else programs_own.emplace();
        try {
          run(*job);
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("running a worker pool's job");
        }
      }
      t_running = nullptr;
      job.reset();
      job = without_gil([this] { return next_job(); });
    }
    std::lock_guard lock(mutex);
    --threads;
    ended.notify_all();
  }

  // Runs the initializer, as a thread pool does: its failure is logged and makes the pool
  // unusable. GIL held.
  bool initialized() {
    if (initializer.is_none()) return true;
    try {
      call_python_with(initializer, py::tuple(initargs));
      return true;
    } catch (py::error_already_set& e) {
      py::module_::import("concurrent.futures._base")
          .attr("LOGGER")
          .attr("critical")("Exception in initializer:", py::arg("exc_info") = raised(e));
      return false;
    }
  }

  // No job is taken from now on: submit refuses, and the queued jobs fail. GIL held.
  void break_pool() {
    std::deque<std::unique_ptr<Job>> queued;
    {
      std::lock_guard lock(mutex);
      broken = true;
      queued.swap(jobs);
    }
    for (auto& job : queued) fail_broken(*job);
  }

  // The oldest queued job, waiting for one; none once the pool is closed and the queue empty.
  std::unique_ptr<Job> next_job() {
    std::unique_lock lock(mutex);
    ++idle;
    wake.wait(lock, [this] { return closed() || !jobs.empty(); });
    --idle;
    if (jobs.empty()) return nullptr;
    std::unique_ptr<Job> job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  // While alive, the calling thread counts as one of the pool's workers.
  class ThreadOfPool {
   public:
    explicit ThreadOfPool(Shared& pool) : pool_(pool) {
      std::lock_guard lock(pool_.mutex);
      pool_.workers.insert(pthread_self());
    }
    ~ThreadOfPool() {
      std::lock_guard lock(pool_.mutex);
      pool_.workers.erase(pthread_self());
    }
    ThreadOfPool(const ThreadOfPool&) = delete;
    ThreadOfPool& operator=(const ThreadOfPool&) = delete;

   private:
    Shared& pool_;
  };

  const py::object max_workers_given;
  const int max_workers;
  const py::object thread_name_prefix;
  const py::object initializer;
  const py::object initargs;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Job>> jobs;
  int threads = 0;  // started and not yet ended
  int started = 0;  // ever started, which numbers the threads' names
  int idle = 0;     // waiting for a job
  std::set<pthread_t> workers;
  bool shut_down = false;    // by shutdown() or the pool's end
  bool exit_closed = false;  // by the interpreter's exit
  bool broken = false;
  bool refusing_requests = false;  // see refuse_request_jobs
};

namespace {

void start_pools_in_child() {
  new (&g_pools->mutex) std::mutex;
  for (WorkerPool::Shared* pool : g_pools->alive) pool->start_in_child();
}

}  // namespace

RequestSubmission::RequestSubmission() { ++t_request_submissions; }

RequestSubmission::~RequestSubmission() { --t_request_submissions; }

void refuse_request_jobs(bool refuse) {
  std::vector<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(pools().mutex);
    g_refusing_request_jobs = refuse;
    for (WorkerPool::Shared* pool : pools().alive) pool->refuse_requests(refuse, dropped);
  }
  if (dropped.empty()) return;
  // Python runs signal handlers on the main thread alone: settling the futures elsewhere keeps a
  // Ctrl-C from landing in one of them, which would leave its request unanswered.
  vt::without_gil([&dropped] {
    std::thread([&dropped] {
      vt::GilAcquire gil;
      for (auto& job : dropped) fail_unrun(*job, stopping_error());
      dropped.clear();
    }).join();
  });
}

WorkerPool::WorkerPool(const py::object& max_workers, const py::object& thread_name_prefix,
                       const py::object& initializer, const py::object& initargs) {
  const py::object given = max_workers.is_none() ? default_max_workers() : max_workers;
  const int at_most_zero = PyObject_RichCompareBool(given.ptr(), py::int_(0).ptr(), Py_LE);
  if (at_most_zero < 0) throw py::error_already_set();
  if (at_most_zero) raise(ErrorKind::Value, "max_workers must be greater than 0");
  if (!initializer.is_none() && !PyCallable_Check(initializer.ptr()))
    raise(ErrorKind::Type, "initializer must be a callable");
  const py::object prefix = py::bool_(thread_name_prefix)
                                ? thread_name_prefix
                                : py::str("WorkerPool-" + std::to_string(g_unnamed_pools.fetch_add(1)));
  shared_ = std::make_shared<Shared>(given, thread_limit(given), prefix, initializer, initargs);
}

WorkerPool::~WorkerPool() { shared_->close(&Shared::shut_down); }

py::object WorkerPool::submit(py::object fn, py::tuple args, py::dict kwargs) {
  Shared& s = *shared_;
  const bool request = t_request_submissions > 0;
  auto job = std::make_unique<Job>(
      Job{py::module_::import("concurrent.futures").attr("Future")(), std::move(fn), std::move(args), std::move(kwargs),
          WaitedForBeforeAtexit(request ? WaitedForBeforeAtexit::Not : WaitedForBeforeAtexit::Waited,
                                t_running ? &t_running->before_atexit : nullptr),
          request});
  py::object future = job->future;
  // Submissions hold the GIL, so they never race each other; the exit hook may close the pool
  // meanwhile. A job that no idle worker will take starts a new worker, which is handed the job
  // at once: it never counts as waiting. A refused job's objects are dropped outside the lock.
  const char* refused = nullptr;
  bool broken = false, stopping = false, start_worker = false;
  int number = 0;
  {
    std::lock_guard lock(s.mutex);
    broken = s.broken;
    refused = s.shut_down ? kAfterShutdown : s.exit_closed ? kAfterExit : nullptr;
    stopping = request && s.refusing_requests;
    if (!broken && !refused && !stopping) {
      start_worker = static_cast<std::size_t>(s.idle) <= s.jobs.size() && s.threads < s.max_workers;
      if (start_worker) {
        ++s.threads;
        number = s.started++;
      } else {
        s.jobs.push_back(std::move(job));
      }
    }
  }
  if (broken) {
    const py::object error = broken_pool_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  if (refused) raise(ErrorKind::Runtime, refused);
  if (stopping) {
    const py::object error = stopping_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  if (!start_worker) {
    s.wake.notify_one();
    return future;
  }
  // The interpreter's exit closes the pool and waits for the queued work to end; the worker
  // counts from now, so that a job submitted just before the exit is waited for too. Once that
  // wait is over, nothing would run the job before the process ends: it is refused.
  struct Start {
    std::unique_ptr<Job> job;
    ExitWaitsFor activity;
  };
  auto start = std::make_shared<Start>(
      Start{std::move(job), ExitWaitsFor([pool = &s] { pool->close(&Shared::exit_closed); }, ExitWait::UntilDone)});
  const auto unstarted = [&s] {
    std::lock_guard lock(s.mutex);
    --s.threads;
    s.ended.notify_all();
  };
  if (!start->activity.waited_for()) {
    unstarted();
    raise(ErrorKind::Runtime, kAfterExit);
  }
  // A Python thread, daemon as the pool outlives the threading shutdown, named as a thread pool
  // names its threads.
  py::cpp_function body([shared = shared_, start] { shared->work(std::move(start->job), std::move(start->activity)); });
  try {
    py::module_::import("threading")
        .attr("Thread")(py::arg("target") = body,
                        py::arg("name") = py::str("%s_%d").attr("__mod__")(py::make_tuple(s.thread_name_prefix, number)),
                        py::arg("daemon") = true)
        .attr("start")();
  } catch (...) {
    unstarted();
    throw;
  }
  return future;
}

void WorkerPool::shutdown(bool wait, bool cancel_futures) {
  Shared& s = *shared_;
  std::deque<std::unique_ptr<Job>> cancelled;
  bool on_worker = false;
  {
    std::lock_guard lock(s.mutex);
    s.shut_down = true;
    if (cancel_futures) cancelled.swap(s.jobs);
    on_worker = s.workers.count(pthread_self()) != 0;
  }
  s.wake.notify_all();
  for (auto& job : cancelled) job->future.attr("cancel")();
  cancelled.clear();
  if (!wait) return;
  // A worker cannot wait for itself to end; a thread pool refuses to join its current thread.
  if (on_worker) raise(ErrorKind::Runtime, "cannot join current thread");
  // Ctrl-C ends the wait, as it ends a thread pool's join; the workers go on.
  without_gil([&s] {
    wait_unless_signalled(s.mutex, s.ended, std::chrono::steady_clock::time_point::max(),
                          [&s] { return s.threads == 0; });
  });
}

py::object WorkerPool::max_workers() const { return shared_->max_workers_given; }

bool WorkerPool::is_shut_down() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->shut_down;
}

std::size_t WorkerPool::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jobs.size();
}

py::object new_worker_pool(int max_workers) {
  return vt::server::module_value("WorkerPool")(max_workers);
}

}  // namespace vt::api
