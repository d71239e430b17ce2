/*
 * Drives ServerState through its setters and reads back the day-bound quota flag, the usage
 * figures and the request counter, then checks how a usage address is built from a service
 * address.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/core/model_init.hpp"
#include "server/core/server_state.hpp"

using vt::json::Json;
using vt::server::ServerState;

TEST(ServerState, QuotaFlagEndsWithTheLocalDay) {
  ServerState state;
  std::string today = "2030-01-01";
  state.set_today_source([&] { return today; });
  state.set_mmc_quota_exhausted(true);
  EXPECT_TRUE(state.mmc_quota_exhausted());
  today = "2030-01-02";
  EXPECT_FALSE(state.mmc_quota_exhausted());
  // Returning to the day the flag was set does not revive it: the flag is gone once the day has
  // changed, not merely hidden.
  today = "2030-01-01";
  EXPECT_FALSE(state.mmc_quota_exhausted());
}

TEST(ServerState, FiguresBelowTheLimitClearTheQuotaFlag) {
  ServerState state;
  state.set_mmc_quota_exhausted(true);
  state.note_mmc_usage(1000, 1000);
  // Calls equal to the limit (1000 of 1000) leave the flag up; 12 of 1000 takes it down.
  EXPECT_TRUE(state.mmc_quota_exhausted());
  state.note_mmc_usage(12, 1000);
  EXPECT_FALSE(state.mmc_quota_exhausted());
  EXPECT_EQ(state.mmc_calls_today(), Json(12));
  EXPECT_EQ(state.mmc_daily_limit(), Json(1000));
}

TEST(ServerState, CountersAreExactUnderConcurrentIncrements) {
  ServerState state;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) state.increment_request_count();
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(state.request_count(), 80000);
}

TEST(UsageAddress, PartBeforeTheFirstVersionSegment) {
  EXPECT_EQ(vt::server::mmc_usage_address("https://h/v1/mmc/anpr"), "https://h/v1/mmc/usage");
  EXPECT_EQ(vt::server::mmc_usage_address("https://h/api/v1/items"), "https://h/api/v1/mmc/usage");
  // Without a version segment the whole address is kept as the base.
  EXPECT_EQ(vt::server::mmc_usage_address("https://h/anpr"), "https://h/anpr/v1/mmc/usage");
}
