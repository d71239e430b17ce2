#pragma once
// The 39 routes of the server's HTTP API in registration order.
#include <vector>

#include "server/api/route_spec.hpp"

namespace vt::api {

const std::vector<Route>& api_routes();

// The JSON records the routes name (request bodies and the recognition reply), as the outside
// schema module vantrel_anpr.server.models_schema defines them.
inline constexpr const char* kRecordNames[] = {"Base64ImageRequest", "WatchlistItem", "ANPRResponse"};

}  // namespace vt::api
