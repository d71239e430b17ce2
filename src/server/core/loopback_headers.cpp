/*
 * Decides whether a request's Host and Origin headers are acceptable to a server bound to a
 * loopback address. The bound address is tested first, so other bindings skip both header tests;
 * then Host must be present, while Origin counts only when sent. Both are cut to their host part
 * and compared in lower case, whatever the port.
 */
#include "server/core/loopback_headers.hpp"

#include "common/ascii_text.hpp"

namespace vt::server {
namespace {

// The host part of a Host header or of an origin's authority: "[::1]:8000" -> "[::1]".
std::string host_part(const std::string& authority) {
  // An IPv6 literal holds colons itself, so the bracket ends it; an unclosed one comes back whole
  // and fails the name test.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool loopback_name(const std::string& host) {
  const std::string h = vt::ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

bool is_loopback_address(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "::ffff:127.0.0.1";
}

}  // namespace

std::optional<HeaderRefusal> loopback_header_refusal(const std::string& server_host, const std::string* host,
                                                     const std::string* origin) {
  if (!is_loopback_address(server_host)) return std::nullopt;
  if (!host || !loopback_name(host_part(*host))) return HeaderRefusal{421, "Invalid Host header"};
  if (origin) {
    const std::string& o = *origin;
    // An origin without "://", such as "null", leaves the scheme empty and is refused.
    const size_t scheme_end = o.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : o.substr(0, scheme_end);
    const std::string authority = scheme_end == std::string::npos ? "" : o.substr(scheme_end + 3);
    if ((scheme != "http" && scheme != "https") || authority.find('/') != std::string::npos ||
        !loopback_name(host_part(authority)))
      return HeaderRefusal{403, "Invalid Origin header"};
  }
  return std::nullopt;
}

}  // namespace vt::server
