/*
 * Spreads the calls of one job over the calling thread and detached workers, which claim indices
 * from a shared atomic counter. The job's fields are set under the mutex, and the task and count
 * then stay fixed until no worker is running. When the pool is busy or no helper is wanted,
 * parallel_for makes the calls in a plain loop with the same rule for exceptions.
 */
#include "common/work_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/errors.hpp"

namespace vt {
namespace {

class Pool {
 public:
  // Runs one job; false when another caller holds the pool.
  bool run(int count, int helpers, const std::function<void(int)>& task) {
    std::unique_lock lock(mutex_);
    // Refusing instead of waiting also lets a task call parallel_for itself without deadlock: the
    // inner call runs in its own loop.
    if (busy_) return false;
    busy_ = true;
    while (static_cast<int>(workers_.size()) < helpers) {
      workers_.emplace_back([this] { work(); });
      workers_.back().detach();
    }
    task_ = &task;
    count_ = count;
    // Relaxed order is enough, since workers pass through the mutex before they touch the counter.
    next_.store(0, std::memory_order_relaxed);
    slots_ = helpers;
    error_ = nullptr;
    lock.unlock();
    for (int i = 0; i < helpers; ++i) wake_.notify_one();

    take_tasks();

    lock.lock();
    slots_ = 0;  // workers that wake from now on find no place in this job
    // The task belongs to the caller, so run must not return while a worker could still be using
    // it.
    done_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
    busy_ = false;
    std::exception_ptr error = error_;
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  void take_tasks() {
    // Each index is handed out once, and a thread leaves when it draws one at or past count_.
    for (int i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      try {
        (*task_)(i);
      } catch (...) {
        vt::rethrow_forced_unwind();
        std::lock_guard guard(mutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The condition is tested before sleeping, so a worker that starts after the notification
      // still finds its slot.
      wake_.wait(lock, [this] { return slots_ > 0; });
      // Both counters change under one lock, so once run has set slots_ to 0, running_ covers
      // every worker that joined.
      --slots_;
      ++running_;
      lock.unlock();
      take_tasks();
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int slots_ = 0;
  int running_ = 0;
  bool busy_ = false;
  std::exception_ptr error_;
};

// The pool lives for the rest of the process (its detached workers outlive every destructor).
// A child made by fork() has none of its threads, so it starts a pool of its own.
std::atomic<Pool*> g_pool{nullptr};
alignas(std::mutex) unsigned char g_create_storage[sizeof(std::mutex)];
std::mutex* g_create = new (g_create_storage) std::mutex;

void after_fork_in_child() {
  // The inherited pool is abandoned, not destroyed, and the mutex is built anew because a thread
  // absent from the child may have held it at the fork.
  g_pool.store(nullptr);
  g_create = new (g_create_storage) std::mutex;
}

Pool& pool() {
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees a
  // fully built Pool.
  Pool* existing = g_pool.load(std::memory_order_acquire);
  if (existing) return *existing;
  std::lock_guard guard(*g_create);
  existing = g_pool.load(std::memory_order_acquire);
  if (!existing) {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();
    (void)registered;
    existing = new Pool;
    g_pool.store(existing, std::memory_order_release);
  }
  return *existing;
}

}  // namespace

std::vector<int> usable_core_ids() {
  std::vector<int> ids;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return ids;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) ids.push_back(cpu);
  return ids;
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void parallel_for(int count, int threads, const std::function<void(int)>& task) {
  // The caller is one of the threads: 3 tasks with 8 threads need 2 helpers, and a count of 0 or a
  // single thread needs none.
  const int helpers = std::min(threads, count) - 1;
  if (helpers > 0 && pool().run(count, helpers, task)) return;
  std::exception_ptr error;
  for (int i = 0; i < count; ++i) {
    try {
      task(i);
    } catch (...) {
      vt::rethrow_forced_unwind();
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace vt
