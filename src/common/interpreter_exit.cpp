#include "common/interpreter_exit.hpp"

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt {
namespace {

// Long enough for requests in progress (5 s of grace), the stop sequence and a model load.
constexpr auto kExitWait = std::chrono::seconds(60);

// The name under which the modules find the one registry (pybind11's data shared by modules).
constexpr const char* kRegistryName = "vantrel_anpr.exit_activities";

using ThreadKey = unsigned long;  // pthread_self()

struct Activities {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<unsigned long long, std::function<void()>> stops;  // what the exit waits for
  std::unordered_map<ThreadKey, int> in_package;  // InPackage objects alive, per thread
  unsigned long long next_id = 1;
  bool exiting = false;
};

// The registry this module made, when it was the first to ask for one.
Activities* g_made_here = nullptr;

// In a child made by fork(), only the forking thread exists: the parent's activities are not the
// child's, and the lock may have been held by a thread that is gone. Lock, wake-up and table are
// made anew in place (the old ones are abandoned, never destroyed).
void start_empty_in_child() {
  Activities& all = *g_made_here;
  new (&all.mutex) std::mutex;
  new (&all.ended) std::condition_variable;
  new (&all.stops) std::map<unsigned long long, std::function<void()>>;
  new (&all.in_package) std::unordered_map<ThreadKey, int>;
  all.exiting = false;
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
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_for_interpreter_exit));
  return g_made_here;
}

Activities& activities() {
  static std::atomic<Activities*> found{nullptr};
  Activities* all = found.load(std::memory_order_acquire);
  if (!all) {
    all = find_or_make_registry();
    found.store(all, std::memory_order_release);
  }
  return *all;
}

}  // namespace

ExitWaitsFor::ExitWaitsFor(std::function<void()> stop) {
  Activities& all = activities();
  bool exiting = false;
  {
    std::lock_guard lock(all.mutex);
    id_ = all.next_id++;
    all.stops.emplace(id_, stop);
    exiting = all.exiting;
  }
  if (exiting && stop) stop();
}

ExitWaitsFor::~ExitWaitsFor() { release(); }

ExitWaitsFor::ExitWaitsFor(ExitWaitsFor&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

void ExitWaitsFor::release() {
  if (!id_) return;
  Activities& all = activities();
  {
    std::lock_guard lock(all.mutex);
    all.stops.erase(id_);
  }
  id_ = 0;
  all.ended.notify_all();
}

InPackage::InPackage(Kind kind) {
  Activities& all = activities();
  const ThreadKey thread = pthread_self();
  bool hold = false;
  {
    std::lock_guard lock(all.mutex);
    auto [entry, first] = all.in_package.try_emplace(thread, 0);
    if (kind == Call && first) {
      hold = all.exiting && !on_first_thread();
      if (hold) {
        all.in_package.erase(entry);
      } else {
        id_ = all.next_id++;
        all.stops.emplace(id_, nullptr);
      }
    }
    if (!hold) ++entry->second;
  }
  if (hold) {
    if (holds_gil()) PyEval_SaveThread();
    hold_this_thread();
  }
}

InPackage::~InPackage() {
  Activities& all = activities();
  {
    std::lock_guard lock(all.mutex);
    // After a fork() the child's registry no longer knows the parent's entries.
    auto entry = all.in_package.find(pthread_self());
    if (entry != all.in_package.end() && --entry->second == 0) all.in_package.erase(entry);
    if (id_) all.stops.erase(id_);
  }
  if (id_) all.ended.notify_all();
}

void stop_for_interpreter_exit() {
  Activities& all = activities();
  without_gil([&] {
    std::unique_lock lock(all.mutex);
    all.exiting = true;
    for (const auto& [id, stop] : all.stops)
      if (stop) stop();
    all.ended.wait_for(lock, kExitWait, [&] { return all.stops.empty(); });
  });
}

}  // namespace vt
