#include "server/core/interpreter_exit.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "common/gil_release.hpp"

namespace vt::server {
namespace {

// Long enough for requests in progress (5 s of grace), the stop sequence and a model load.
constexpr auto kExitWait = std::chrono::seconds(60);

struct Activities {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<unsigned long long, std::function<void()>> stops;
  unsigned long long next_id = 1;
  bool exiting = false;
};

// Never destroyed: threads may still end activities while the process's static objects go.
Activities& activities() {
  static Activities* all = new Activities;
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

void stop_for_interpreter_exit() {
  Activities& all = activities();
  vt::without_gil([&] {
    std::unique_lock lock(all.mutex);
    all.exiting = true;
    for (const auto& [id, stop] : all.stops)
      if (stop) stop();
    all.ended.wait_for(lock, kExitWait, [&] { return all.stops.empty(); });
  });
}

}  // namespace vt::server
