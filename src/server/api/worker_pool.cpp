#include "server/api/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_call.hpp"
#include "server/api/loop_context.hpp"
#include "server/core/module_values.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// One submitted call. Its Python objects are made, used and dropped with the GIL held only.
struct Job {
  py::object future;
  py::object fn;
  py::tuple args;
  py::dict kwargs;
};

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

}  // namespace

struct WorkerPool::Shared {
  explicit Shared(int max) : max_workers(max) {}

  // Takes no new work; the workers end once the queue is empty. Any thread, GIL or not.
  void close() {
    {
      std::lock_guard lock(mutex);
      shut_down = true;
    }
    wake.notify_all();
  }

  // A worker's life: the job it was started for, then queued ones until the pool is closed and
  // nothing is left. Its registration with the interpreter's exit, `activity`, ends with it.
  void work(std::unique_ptr<Job> job, ExitWaitsFor activity) {
    const ExitWaitsFor until_worker_ends = std::move(activity);
    const PythonThreadScope python;
    const ThreadOfPool member(*this);
    while (job) {
      {
        const GilAcquire gil;
        try {
          run(*job);
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable("running a worker pool's job");
        }
        job.reset();
      }
      job = next_job();
    }
    std::lock_guard lock(mutex);
    --threads;
    ended.notify_all();
  }

  // The oldest queued job, waiting for one; none once the pool is closed and the queue empty.
  std::unique_ptr<Job> next_job() {
    std::unique_lock lock(mutex);
    ++idle;
    wake.wait(lock, [this] { return shut_down || !jobs.empty(); });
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

  const int max_workers;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Job>> jobs;
  int threads = 0;  // started and not yet ended
  int idle = 0;     // waiting for a job
  std::set<pthread_t> workers;
  bool shut_down = false;
};

WorkerPool::WorkerPool(int max_workers) {
  if (max_workers <= 0) raise(ErrorKind::Value, "max_workers must be greater than 0");
  shared_ = std::make_shared<Shared>(max_workers);
}

WorkerPool::~WorkerPool() { shared_->close(); }

py::object WorkerPool::submit(py::object fn, py::tuple args, py::dict kwargs) {
  Shared& s = *shared_;
  auto job = std::make_unique<Job>(
      Job{py::module_::import("concurrent.futures").attr("Future")(), std::move(fn), std::move(args), std::move(kwargs)});
  py::object future = job->future;
  // Submissions hold the GIL, so they never race each other; the exit hook may close the pool
  // meanwhile. A job that no idle worker will take starts a new worker, which is handed the job
  // at once: it never counts as waiting. A refused job's objects are dropped outside the lock.
  bool accepted = false;
  bool start_worker = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.shut_down) {
      accepted = true;
      start_worker = static_cast<std::size_t>(s.idle) <= s.jobs.size() && s.threads < s.max_workers;
      if (start_worker) {
        ++s.threads;
      } else {
        s.jobs.push_back(std::move(job));
      }
    }
  }
  if (!accepted) raise(ErrorKind::Runtime, "cannot schedule new futures after shutdown");
  if (!start_worker) {
    s.wake.notify_one();
  } else {
    try {
      // The interpreter's exit closes the pool and waits for the queued work to end; the worker
      // counts from now, so that a job submitted just before the exit is waited for too.
      ExitWaitsFor activity([pool = &s] { pool->close(); });
      std::thread([shared = shared_, job = std::move(job), activity = std::move(activity)]() mutable {
        shared->work(std::move(job), std::move(activity));
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(s.mutex);
        --s.threads;
      }
      raise(ErrorKind::Runtime, "can't start new thread");
    }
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
  without_gil([&s] {
    std::unique_lock lock(s.mutex);
    s.ended.wait(lock, [&s] { return s.threads == 0; });
  });
}

int WorkerPool::max_workers() const { return shared_->max_workers; }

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
