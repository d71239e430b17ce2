#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/core/region_lock.hpp"

using namespace std::chrono_literals;
using vt::server::ExclusiveRegion;
using vt::server::RegionLock;
using vt::server::SharedRegion;

TEST(RegionLock, SharedHoldersRunSideBySide) {
  RegionLock lock;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      SharedRegion hold(lock);
      int now = ++inside;
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(50ms);
      --inside;
    });
  for (auto& t : readers) t.join();
  EXPECT_GT(most.load(), 1);
}

TEST(RegionLock, SwitchWaitsForReadersAndNewReadersWaitForTheSwitch) {
  RegionLock lock;
  std::atomic<bool> switched{false}, late_reader_saw_switch{false};
  lock.lock_shared();
  std::thread writer([&] {
    ExclusiveRegion hold(lock);
    switched = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(switched.load());  // a reader still holds the lock
  std::thread late_reader([&] {
    SharedRegion hold(lock);
    late_reader_saw_switch = switched.load();
  });
  std::this_thread::sleep_for(30ms);
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(switched.load());
  EXPECT_TRUE(late_reader_saw_switch.load());  // the waiting switch went first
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
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(switched.load());  // the downgraded hold still keeps the region
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(switched.load());
}
