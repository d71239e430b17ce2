#pragma once
// A process-wide pool of worker threads for short data-parallel stretches of native code (image
// resampling). Workers sleep on a condition variable between jobs and never spin, so they take
// no core from the inference sessions that run before and after them.
#include <functional>
#include <vector>

namespace vt {

// Cores this process may run on (its affinity mask), at least 1.
int usable_cores();

// The numbers of those cores, in ascending order (empty where the mask cannot be read).
std::vector<int> usable_core_ids();

// Calls task(i) for every i in [0, count), on the calling thread and on up to `threads` - 1 pool
// workers at once; returns when all calls have returned. The first exception a task throws is
// rethrown here once every task has run. While another caller holds the pool, the tasks
// run on the calling thread alone. Tasks must not touch Python objects.
void parallel_for(int count, int threads, const std::function<void(int)>& task);

}  // namespace vt
