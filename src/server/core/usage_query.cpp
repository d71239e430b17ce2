/*
 * Asks the cloud service for the account's quota figures, stores them in the server state and
 * returns them. Settings are copied out of the state first, so no state lock is held during the
 * request. Every failure ends in an empty object and leaves the stored figures as they were.
 */
#include "server/core/usage_query.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "vehicle/cloud_client.hpp"
#include "vehicle/reply_bounds.hpp"
#include "vehicle/settings.hpp"

using vt::json::Json;

namespace vt::server {
namespace {

// Seconds, applied separately to connecting and to reading.
constexpr double kTimeout = 3.0;
// A service that keeps sending a trickle of bytes is given up on after this long.
constexpr double kTotalTimeout = 10.0;

const std::string kStillAttempted = " -- MMC inference will still be attempted per-request";

vt::http::Response fetch(const std::string& address) {
  vt::http::Request request;
  request.url = address;
  request.connect_timeout = kTimeout;
  request.read_timeout = kTimeout;
  request.total_timeout = kTotalTimeout;
  request.max_body = vt::vehicle::kMaxReplyBytes;
  request.redirects = vt::http::Redirects::same_origin;
  request.ca_file = vt::vehicle::ca_file();
  return vt::http::perform(request, {}, false);
}

// Only an absent key becomes 0; a key present with null is returned as null, which
// note_mmc_usage() then rejects.
Json member_or_zero(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it == reply.end() ? Json(0) : *it;
}

}  // namespace

Json query_mmc_usage() {
  ServerState& s = state();
  const std::string usage_address = s.mmc_usage_url();
  const std::string user = s.mmc_user_id();
  const std::string signature = s.mmc_signature();
  // An account that is not fully set up is no failure, so nothing is logged.
  if (usage_address.empty() || user.empty() || signature.empty()) return Json::object();
  try {
    vt::http::Response response = fetch(vt::vehicle::usage_query_address(usage_address, user, signature));
    if (response.status == 403) {
      add_log("MMC account rejected (403).", "error");
      return Json::object();
    }
    if (response.status == 401) {
      add_log("MMC authentication failed (401).", "error");
      return Json::object();
    }
    // Any other status outside 200 to 299 counts as a failure, including a redirect that was not
    // followed.
    if (response.status < 200 || response.status > 299) {
      add_log("MMC usage query failed: HTTP " + std::to_string(response.status) + kStillAttempted, "warning");
      return Json::object();
    }
    const Json reply = vt::vehicle::usage_reply_object(response.body);
    const Json calls = member_or_zero(reply, "mmc_calls_today");
    const Json limit = member_or_zero(reply, "mmc_daily_limit");
    // Throws before storing when either figure is not a number; the handler below then logs it and
    // returns the empty object.
    s.note_mmc_usage(calls, limit);
    Json usage = Json::object();
    usage["mmc_daily_limit"] = limit;
    usage["mmc_calls_today"] = calls;
    // Passed on as the service reported it, not computed from the two figures above.
    usage["mmc_remaining"] = member_or_zero(reply, "mmc_remaining");
    return usage;
  } catch (...) {
    // Must come first, so that a Ctrl-C leaves the function instead of being logged as a failed
    // query.
    vt::rethrow_if_interrupt();
    add_log("MMC usage query failed: " + vt::describe(std::current_exception()) + kStillAttempted, "warning");
    return Json::object();
  }
}

}  // namespace vt::server
