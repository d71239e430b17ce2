/*
 * Probes a server over HTTP and builds the URLs that name it. fetch_health maps a bind address to
 * one that can be connected to, puts it in URL form, sends the request without proxy or redirects
 * and parses the collected body. A failure other than an interrupt ends as an empty result.
 */
#include "daemon/health_probe.hpp"

#include "common/errors.hpp"
#include "common/http_client.hpp"

namespace vt::daemon {
namespace {

// Far above any health reply; a larger body is no reply of ours.
constexpr size_t kMaxReplyBytes = 1 << 20;

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string probe_host(std::string_view host) {
  std::string_view bare = unbracketed(host);
  if (bare.empty() || bare == "0.0.0.0") return "127.0.0.1";
  if (bare == "::") return "::1";
  return std::string(host);
}

std::string url_host(std::string_view host) {
  // Brackets come off first and go back on once, so "::1" and "[::1]" both give "[::1]".
  std::string_view bare = unbracketed(host);
  std::string text;
  if (bare.find(':') == std::string_view::npos) return text.append(host);
  return text.append("[").append(bare).append("]");
}

std::string base_url(std::string_view host, std::string_view port) {
  return "http://" + url_host(host) + ":" + std::string(port);
}

std::optional<vt::json::Json> fetch_health(std::string_view host, std::string_view port, double timeout) {
  http::Request request;
  request.url = base_url(probe_host(host), port) + "/api/health";
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.redirects = vt::http::Redirects::none;
  request.bypass_proxy = true;
  std::string body;
  try {
    http::perform(request, [&](std::string_view block) {
      // Checked before the append, so body never holds more than 1,048,576 bytes.
      if (body.size() + block.size() > kMaxReplyBytes) vt::raise(ErrorKind::Value, "reply too large");
      body.append(block);
    });
    return vt::json::parse(body);
  } catch (...) {
    // Runs first, so that Ctrl-C is not taken for a server that gave no reply.
    rethrow_if_interrupt();
    return std::nullopt;
  }
}

}  // namespace vt::daemon
