#include "server/core/request_work.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

namespace vt::server {
namespace {

struct ThisThread {
  int depth = 0;         // RequestWork alive
  bool storing = false;  // the request work has begun storing
};

thread_local ThisThread t_work;

struct Gate {
  std::mutex mutex;
  bool abandoned = false;
  int storing = 0;  // request work that has begun storing and not yet ended
};

void start_in_child();

Gate& gate() {
  static Gate* made = [] {
    auto* g = new Gate;  // never destroyed: workers may end while statics go
    pthread_atfork(nullptr, nullptr, &start_in_child);
    return g;
  }();
  return *made;
}

// A child made by fork() has only the forking thread: the parent's other work is not its own.
void start_in_child() {
  Gate& g = gate();
  new (&g.mutex) std::mutex;
  g.storing = t_work.storing ? 1 : 0;
}

}  // namespace

RequestWork::RequestWork() { ++t_work.depth; }

RequestWork::~RequestWork() {
  if (--t_work.depth > 0 || !t_work.storing) return;
  t_work.storing = false;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  --g.storing;
}

bool begin_request_store() {
  if (t_work.depth == 0) return true;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.abandoned) return false;
  if (!t_work.storing) {
    t_work.storing = true;
    ++g.storing;
  }
  return true;
}

void abandon_requests(bool abandon) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.abandoned = abandon;
}

bool request_stores_running() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.storing > 0;
}

}  // namespace vt::server
