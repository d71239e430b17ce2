#pragma once
// The MCP endpoint's guard against DNS rebinding, as the MCP kit asks of its servers: on a server
// bound to a loopback address, a request must name a loopback host, and a loopback origin when it
// names one, so that a web page of another site that resolves to 127.0.0.1 cannot drive it.
#include <optional>
#include <string>

namespace vt::server {

struct HeaderRefusal {
  int status;
  const char* text;
};

// Why a request with these Host and Origin headers (null: absent) is refused by a server bound to
// `server_host`; nothing when it passes (always, on an address that is no loopback one).
std::optional<HeaderRefusal> loopback_header_refusal(const std::string& server_host, const std::string* host,
                                                     const std::string* origin);

}  // namespace vt::server
