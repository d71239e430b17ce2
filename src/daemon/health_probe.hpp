#pragma once
// The health probe of a server: GET /api/health on a host and port, its body decoded as JSON.
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace vt::daemon {

// The address to connect to for a bind address: a wildcard ("0.0.0.0", "::", "") is reached on
// loopback; anything else as given.
std::string probe_host(std::string_view host);

// The host as it stands in a URL: an IPv6 literal in brackets.
std::string url_host(std::string_view host);

// "http://" + host + ":" + port for display, the host as url_host gives it.
std::string base_url(std::string_view host, std::string_view port);

// The decoded reply of GET http://<probe_host(host)>:<port>/api/health, or nothing on any failure
// (no listener, time-out, an error status, a redirect, a body that is not JSON or is larger than
// any health reply). `timeout` bounds connecting and each wait for data. Ctrl-C still ends it.
std::optional<vt::json::Json> fetch_health(std::string_view host, std::string_view port, double timeout);

}  // namespace vt::daemon
