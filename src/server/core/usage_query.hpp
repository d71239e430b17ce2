#pragma once
// The cloud vehicle-attribute service's usage query: one GET of the usage address with the
// account's user id and signature; the reply's figures go into the state.
//
// The address carries the signature, so it never appears in a log line, an event record or an
// error text, and a redirect is followed only to the same scheme, host and port.
#include "common/json_text.hpp"

namespace vt::server {

// MmcUsage {mmc_daily_limit, mmc_calls_today, mmc_remaining}, or an empty object when the
// address or the account is not set or the query fails (failures are logged). Runs on the
// calling thread; the GIL is released while waiting for the service. Never raises (but a
// Ctrl-C still passes).
vt::json::Json query_mmc_usage();

}  // namespace vt::server
