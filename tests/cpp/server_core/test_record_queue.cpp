/*
 * Exercises a bounded queue of shared, read-only records: pushing to a full queue drops the
 * oldest, and a notify hook runs on each push. Snapshots copy the order without taking anything
 * out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "server/core/record_queue.hpp"

using vt::json::Json;
using vt::server::Record;
using vt::server::RecordQueue;

namespace {

Record record(int n) { return std::make_shared<const Json>(Json{{"n", n}}); }

int number(const Record& r) { return (*r)["n"].get<int>(); }

}  // namespace

TEST(RecordQueue, FullQueueDropsTheOldestAndKeepsOrder) {
  RecordQueue queue(3);
  for (int i = 0; i < 5; ++i) queue.push(record(i));
  ASSERT_EQ(queue.size(), 3u);
  std::vector<int> kept;
  for (const auto& r : queue.snapshot()) kept.push_back(number(r));
  // Five pushes into three places lose 0 and 1.
  EXPECT_EQ(kept, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(number(*queue.try_pop()), 2);
  EXPECT_EQ(queue.size(), 2u);
  queue.clear();
  EXPECT_FALSE(queue.try_pop());
}

TEST(RecordQueue, NotifyHookRunsAfterEveryPushFromAnyThread) {
  RecordQueue queue(100);
  // The hook runs on the producer threads, so the counter must be atomic.
  std::atomic<int> notified{0};
  queue.set_notify([&] { ++notified; });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) queue.push(record(i));
    });
  for (auto& t : producers) t.join();
  EXPECT_EQ(notified.load(), 4000);
  // All 4 * 1000 pushes notify, although only 100 records fit.
  EXPECT_EQ(queue.size(), 100u);
  // An empty function removes the hook.
  queue.set_notify({});
  queue.push(record(0));
  EXPECT_EQ(notified.load(), 4000);
}

TEST(RecordQueue, OneRecordIsSharedByEveryQueue) {
  RecordQueue a(2), b(2);
  Record shared = record(7);
  a.push(shared);
  b.push(shared);
  // Equal addresses prove that neither queue copied the record.
  EXPECT_EQ(a.snapshot()[0].get(), b.snapshot()[0].get());
}
