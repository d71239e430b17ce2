#pragma once
// The server's worker pool (the module-wide `executor`): recognitions submitted by the event
// loop (and the MCP tools) run on its threads, at most `max_workers` at once, the rest waiting in
// a first-in-first-out queue. It behaves as concurrent.futures.ThreadPoolExecutor does towards
// its callers and its jobs: the same constructor arguments, defaults and errors, futures from
// submit, shutdown with wait (which Ctrl-C ends) and cancel_futures, a pool made unusable by a
// failing initializer, threads named and seen by the jobs as a thread pool's (not daemons, so
// the threads that jobs start are waited for at exit), none of the parent's threads or queued
// jobs in a child made by fork(), and the jobs submitted before the main script ends finished
// before the program's atexit hooks run (but for requests' jobs: see RequestSubmission). But it belongs to the server alone, where it departs:
//  - Python refuses new jobs for its thread pools once the main script ends; this pool takes them
//    (a server may go on serving on a thread that Python joins, and the jobs that jobs submit
//    meanwhile) until the package's own atexit hook has waited for its work, and refuses them
//    only from then on ("cannot schedule new futures after interpreter shutdown"), as a thread
//    pool refuses.
//  - For that its workers are daemon threads underneath, which Python's join of the program's
//    threads leaves be; the package's exit hooks wait for their jobs instead.
// The pool ends when it is shut down (the server's stop sequence, a resize) or when the
// interpreter's atexit hook stops it; queued work still runs first, however long it takes, but
// for a stopping server's request work (refuse_request_jobs).
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace vt::api {

class WorkerPool {
 public:
  // ThreadPoolExecutor's arguments and their checks: None for max_workers is the number of usable
  // cores + 4, at most 32; below 1 is ValueError; a prefix that is empty or false names the threads
  // "WorkerPool-<n>_<k>"; initializer(*initargs) runs first on every worker. GIL held.
  WorkerPool(const pybind11::object& max_workers, const pybind11::object& thread_name_prefix,
             const pybind11::object& initializer, const pybind11::object& initargs);
  ~WorkerPool();  // shuts down without waiting
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn(*args, **kwargs) and gives its future; starts a worker when none is idle and fewer
  // than `max_workers` run. RuntimeError once shut down or stopped by the interpreter's exit,
  // BrokenThreadPool once an initializer failed. GIL held.
  pybind11::object submit(pybind11::object fn, pybind11::tuple args, pybind11::dict kwargs);

  // Takes no new work; queued work still runs unless `cancel_futures` cancels it. With `wait`,
  // returns once every worker has ended (Ctrl-C ends the wait); a worker of the pool that asks to
  // wait gets RuntimeError instead, as a thread asked to join itself does. GIL held.
  void shutdown(bool wait, bool cancel_futures);

  // max_workers as it was given (or its default).
  pybind11::object max_workers() const;
  // Whether shutdown() was called (not the interpreter's exit, as with a thread pool).
  bool is_shut_down() const;
  // Jobs submitted that no worker has started yet.
  std::size_t waiting() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// While alive, what the calling thread submits to a worker pool is a request's work: the
// recognition that an HTTP route or an MCP tool hands to the pool, or the blocking step of a tool.
// Said where a request submits its work, never guessed from the submitting thread; every other job
// (the program's own from any thread, a mounted endpoint's, one that a job submits) runs as a
// ThreadPoolExecutor's job would. A request job that no worker has started is dropped by a
// stopping server (refuse_request_jobs); the threading shutdown does not wait for it, as the
// server's stop answers it; only its outgoing transfers are cut at the stop; and only it stores
// nothing once a forced stop has closed the connections (vt::server::RequestWork). Nests.
class RequestSubmission {
 public:
  RequestSubmission();
  ~RequestSubmission();
  RequestSubmission(const RequestSubmission&) = delete;
  RequestSubmission& operator=(const RequestSubmission&) = delete;
};

// From the end of a stopping server's grace (refuse = true) until it serves again (false): the
// request jobs that no worker has started never run, in every pool: their futures fail with the
// server's HTTPException 503, and request jobs submitted meanwhile are refused with it. Their
// requests are so answered before their connections close, and nothing runs for a client that has
// gone. The futures are failed on a thread of their own, so that a Ctrl-C meanwhile reaches the
// caller rather than one future's settling. Any thread, GIL or not.
void refuse_request_jobs(bool refuse);

// A new pool of `max_workers` as the Python object that the module-wide `executor` holds: the
// module's WorkerPool, which is also a concurrent.futures.Executor. GIL held.
pybind11::object new_worker_pool(int max_workers);

}  // namespace vt::api
