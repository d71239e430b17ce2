#pragma once
// Fetching an image by URL for recognition (the URL routes and the MCP server's tool).
//
// The host must pass the address guard (url_guard.hpp) by its text; a host name is then resolved
// once and every address it has must be public, and the connection goes to a vetted address only
// (never through a proxy, never resolved a second time). Only http and https; redirects are not
// followed; the body is held in memory up to a limit; the fetch gives up once `timeout` seconds
// have passed, whatever part of it (connecting, receiving, the next address) is under way.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/api/task.hpp"
#include "server/api/url_guard.hpp"

namespace vt::api {

inline constexpr const char* kPrivateUrlDetail = "URLs pointing to private/internal networks are not allowed";
// The default limit of a fetched image, in megabytes (setting `server.max_url_image_mb`).
inline constexpr double kDefaultMaxUrlImageMb = 20;

struct UrlFetchLimits {
  std::uint64_t max_bytes = static_cast<std::uint64_t>(kDefaultMaxUrlImageMb * 1024 * 1024);
  double timeout = 30;
};

// The limits from the live configuration (`server.max_url_image_mb`, a positive number). Needs
// the GIL.
UrlFetchLimits url_fetch_limits();

// Where fetches find the addresses of a host name, and where they connect for a vetted address.
// Tests install their own to reach stand-ins on 127.0.0.1.
struct UrlNetwork {
  // The addresses of a host name; none when it has none. Default: the system resolver.
  std::function<std::vector<IpAddress>(const std::string& host)> resolve;
  // The "host:port" to connect to for a vetted address (an empty port keeps the URL's).
  // Default: the address itself.
  std::function<std::string(const IpAddress& address)> connect;
};

// Installs `network`; a missing function means the default.
void set_url_network(UrlNetwork network);

// Fetches the body at `url`. Blocking, on any thread, without the GIL (it is taken only to call
// a network installed from Python). A refused host or address raises the core's HttpException
// 400 kPrivateUrlDetail; every other failure raises vt::Error (vt::http::Error for the transfer)
// with a text that never holds the URL.
std::string fetch_url_image(const std::string& url, const UrlFetchLimits& limits);

// fetch_url_image on a thread of its own, awaited without holding the event loop (a slow image
// server never holds up the threads of the server's other blocking work).
Task<std::string> fetch_url_image_on_loop(std::string url, UrlFetchLimits limits);

}  // namespace vt::api
