#pragma once
// The health reply ServerHealth of GET /api/health.
#include "common/json_text.hpp"

namespace vt::api {

class Application;

// The 24 keys in order, and `health_check` last when `detailed` and a health monitor runs. GIL
// held. A configuration without a `models` section or its version keys raises KeyError.
vt::json::Json health_reply(const Application& app, bool detailed);

}  // namespace vt::api
