/*
 * One mutex guards the reader count, the waiting-writer count and the writer flag; readers and
 * writers sleep on one condition variable, and each re-checks its own condition on waking.
 */
#include "server/core/region_lock.hpp"

#include "common/gil_release.hpp"

namespace vt::server {

void RegionLock::lock() {
  // Declared before the guard, so destroyed after it: the mutex is free before the GIL is taken
  // back, and a GIL holder entering unlock() cannot deadlock with this thread.
  GilReleaseIfHeld release;
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  changed_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

void RegionLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
  }
  changed_.notify_all();
}

void RegionLock::lock_shared() {
  GilReleaseIfHeld release;
  std::unique_lock guard(mutex_);
  changed_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void RegionLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard guard(mutex_);
    last = --readers_ == 0;
  }
  if (last) changed_.notify_all();
}

void RegionLock::downgrade() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    // Counted in the same critical section that clears writer_, so a waiting writer never finds
    // both at zero.
    ++readers_;
  }
  changed_.notify_all();
}

bool RegionLock::locked() const {
  std::lock_guard guard(mutex_);
  return writer_;
}

RegionLock& region_lock() {
  static auto* lock = new RegionLock();
  return *lock;
}

}  // namespace vt::server
