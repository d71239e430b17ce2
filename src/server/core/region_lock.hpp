#pragma once
// The lock of the shared reader's region (Python: `_ocr_cache_lock`). A recognition holds it
// shared from its region check to the end of its pipeline call, so the reader keeps the region
// the recognition asked for; a region switch holds it exclusively. Recognitions of the same
// region run side by side; a waiting switch lets no new recognition in before it, so switches
// are never starved.
//
// Every wait releases the GIL when the calling thread holds it, so a thread waiting here never
// blocks Python threads that hold the lock.
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace vt::server {

class RegionLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Turns the calling thread's exclusive hold into a shared one without letting a switch in.
  void downgrade();
  bool locked() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

RegionLock& region_lock();

// Holds for a scope: RegionLock is a shared mutex as the standard library's locks expect.
using SharedRegion = std::shared_lock<RegionLock>;
using ExclusiveRegion = std::unique_lock<RegionLock>;

}  // namespace vt::server
