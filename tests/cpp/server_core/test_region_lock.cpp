#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/core/region_lock.hpp"

using namespace std::chrono_literals;
using vt::server::ExclusiveRegion;
using vt::server::RegionLock;
using vt::server::SharedRegion;

namespace {

// A reader that comes to the lock on a thread of its own and notes whether the switch had
// happened by the time it got in.
class Reader {
 public:
  Reader(RegionLock& lock, const std::atomic<bool>& switched)
      : arrived_(arriving_.get_future()), inside_(entering_.get_future()), thread_([this, &lock, &switched] {
          arriving_.set_value();
          SharedRegion hold(lock);
          entering_.set_value(switched.load());
        }) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { thread_.join(); }

  bool arrived(std::chrono::milliseconds within) { return arrived_.wait_for(within) == std::future_status::ready; }
  bool inside(std::chrono::milliseconds within) { return inside_.wait_for(within) == std::future_status::ready; }
  bool saw_switch() { return inside_.get(); }

 private:
  std::promise<void> arriving_;
  std::promise<bool> entering_;
  std::future<void> arrived_;
  std::future<bool> inside_;
  std::thread thread_;
};

// Sends readers to the lock, one after another, until one has to wait, and returns it (still
// waiting); nullptr when none did within 30 s or the switch happened first. While the lock is
// held shared, a new reader waits only behind a switch that waits itself, so the returned reader
// shows the switch waiting. A reader counts as waiting when it is not in after a grace time that
// grows with each try; one that was merely slow is taken for a waiting one.
std::unique_ptr<Reader> reader_held_back(RegionLock& lock, const std::atomic<bool>& switched) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto grace = 10ms;
  while (std::chrono::steady_clock::now() < deadline && !switched.load()) {
    auto reader = std::make_unique<Reader>(lock, switched);
    if (!reader->arrived(30s)) return nullptr;
    if (!reader->inside(grace)) return reader;
    grace = std::min(grace * 2, std::chrono::milliseconds(1s));
  }
  return nullptr;
}

}  // namespace

TEST(RegionLock, SharedHoldersRunSideBySide) {
  constexpr int kReaders = 4;
  RegionLock lock;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0;
  // Each reader stays in until all are in together (or a generous time has passed).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      SharedRegion hold(lock);
      std::unique_lock guard(mutex);
      most = std::max(most, ++inside);
      changed.notify_all();
      changed.wait_until(guard, deadline, [&] { return most == kReaders; });
      --inside;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(most, kReaders);
}

TEST(RegionLock, SwitchWaitsForReadersAndNewReadersWaitForTheSwitch) {
  // A round in which the reader taken for waiting was only slow, and came in before the switch
  // began to wait, shows nothing: it is played again.
  bool shown = false;
  for (int round = 0; round < 20 && !shown; ++round) {
    RegionLock lock;
    std::atomic<bool> switched{false};
    lock.lock_shared();
    std::thread writer([&] {
      ExclusiveRegion hold(lock);
      switched = true;
    });
    auto late_reader = reader_held_back(lock, switched);
    EXPECT_FALSE(switched.load());  // a reader still holds the lock
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(switched.load());
    ASSERT_TRUE(late_reader) << "no reader waited behind the waiting switch";
    shown = late_reader->saw_switch();  // the waiting switch went first
  }
  EXPECT_TRUE(shown) << "readers that came while the switch waited got in before it";
}

TEST(RegionLock, DowngradeKeepsOtherSwitchesOut) {
  RegionLock lock;
  lock.lock();
  EXPECT_TRUE(lock.locked());
  lock.downgrade();
  EXPECT_FALSE(lock.locked());
  std::atomic<bool> switched{false};
  std::thread writer([&] {
    ExclusiveRegion hold(lock);
    switched = true;
  });
  auto late_reader = reader_held_back(lock, switched);
  EXPECT_TRUE(late_reader) << "the switch never waited";
  EXPECT_FALSE(switched.load());  // the downgraded hold still keeps the region
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(switched.load());
}
