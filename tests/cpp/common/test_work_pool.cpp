/*
 * Exercises the parallel loop through counters that its tasks raise, so a lost or repeated index
 * shows as a wrong total. The cases cover failing tasks, concurrent and nested callers, and use
 * after a fork. The last one narrows the CPU mask of the calling thread and has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/work_pool.hpp"

TEST(WorkPool, EveryTaskRunsOnceWhateverTheThreadCount) {
  for (int threads : {1, 2, 8, 64}) {
    for (int count : {0, 1, 3, 100}) {
      // Atomics can be neither copied nor moved, so the vector gets its final size here; a count
      // of 0 must simply return.
      std::vector<std::atomic<int>> calls(count);
      vt::parallel_for(count, threads, [&](int i) { calls[i].fetch_add(1); });
      for (int i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << threads << " threads, task " << i;
    }
  }
}

TEST(WorkPool, FirstFailureReachesTheCallerAfterEveryTask) {
  for (int threads : {1, 4}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(vt::parallel_for(16, threads,
                                  [&](int i) {
                                    ran.fetch_add(1);
                                    // Tasks 0, 5, 10 and 15 throw, yet the count below must still
                                    // reach 16: a failure does not cancel the remaining tasks,
                                    // even with one thread.
                                    if (i % 5 == 0) throw std::runtime_error("task failed");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 16) << threads << " threads";
  }
  // The pool serves the next job as usual.
  std::atomic<int> next{0};
  vt::parallel_for(8, 4, [&](int) { next.fetch_add(1); });
  EXPECT_EQ(next.load(), 8);
}

TEST(WorkPool, CallersAtOnceAndNestedCallsAllFinish) {
  std::atomic<long> sum{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        vt::parallel_for(6, 3, [&](int i) {
          // For i in 0..5 and j in 0..1, i * 2 + j takes each value 0..11 once, which adds 66 per
          // round and 13200 over four callers of 50 rounds.
          vt::parallel_for(2, 2, [&](int j) { sum.fetch_add(i * 2 + j); });
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), 4L * 50 * (11 * 12 / 2));
}

TEST(WorkPool, ForkedChildHasAPoolOfItsOwn) {
  std::atomic<int> before{0};
  vt::parallel_for(8, 4, [&](int) { before.fetch_add(1); });
  ASSERT_EQ(before.load(), 8);
  // The pool has been used by now, but a fork copies just the calling thread, so the child cannot
  // rely on workers started before it.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::atomic<int> calls{0};
    vt::parallel_for(8, 4, [&](int) { calls.fetch_add(1); });
    // Leaves without exit handlers or the rest of the test run, which belong to the parent.
    _exit(calls.load() == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WorkPool, UsableCoresFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = vt::usable_cores();
  EXPECT_EQ(all, CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the lowest CPU of the saved mask, since CPU 0 may not be among those allowed.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(vt::usable_cores(), 1);
  // Without this, later tests on this thread would stay confined to one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}
