/*
 * Downloads a picture over HTTP while deciding itself which addresses may be connected to. A fetch
 * splits the URL, checks the host's text, turns the host into a list of vetted addresses and tries
 * these in order until one transfer succeeds or fails for good. Resolving and connecting go
 * through a replaceable pair of functions, kept under a mutex because fetches run on several
 * threads. Size is checked against the announced length and again as the blocks arrive.
 */
#include "server/api/url_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "server/api/own_thread.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

std::mutex g_network_mutex;
UrlNetwork g_network;  // guarded by g_network_mutex; empty functions: the defaults

std::vector<IpAddress> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
#ifdef AI_IDN
  hints.ai_flags = AI_IDN;  // international names as the DNS spells them
#endif
  addrinfo* found = nullptr;
  std::vector<IpAddress> addresses;
  // A failed lookup looks the same as a name without addresses; vetted_addresses turns the empty
  // list into an error.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* p = found; p; p = p->ai_next) {
    IpAddress a;
    if (p->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
    } else if (p->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    bool seen = false;
    // Repeats are dropped while the resolver's order is kept, so no address is tried twice.
    for (const IpAddress& b : addresses) seen = seen || (b.v6 == a.v6 && b.bytes == a.bytes);
    if (!seen) addresses.push_back(a);
  }
  freeaddrinfo(found);
  return addresses;
}

std::string direct_connect(const IpAddress& address) {
  const std::string text = address_text(address);
  return (address.v6 ? "[" + text + "]" : text) + ":";
}

// Works on a copy, so the lock is not held during a slow lookup and one fetch keeps the same
// functions even if set_url_network replaces them meanwhile.
UrlNetwork current_network() {
  std::lock_guard lock(g_network_mutex);
  UrlNetwork network = g_network;
  if (!network.resolve) network.resolve = system_resolve;
  if (!network.connect) network.connect = direct_connect;
  return network;
}

[[noreturn]] void refuse() { throw vt::server::HttpException(400, kPrivateUrlDetail); }

[[noreturn]] void too_large(std::uint64_t limit) {
  vt::raise(vt::ErrorKind::Value, "Image larger than the limit of " + std::to_string(limit) + " bytes");
}

// The vetted addresses of the URL's host, in the order to try them.
std::vector<IpAddress> vetted_addresses(const UrlParts& parts, const UrlNetwork& network) {
  if (parts.scheme != "http" && parts.scheme != "https") {
    if (parts.scheme.empty())
      vt::raise(vt::ErrorKind::Value, "Request URL is missing an 'http://' or 'https://' protocol.");
    vt::raise(vt::ErrorKind::Value, "Request URL has an unsupported protocol '" + parts.scheme + "://'.");
  }
  if (parts.host.empty()) vt::raise(vt::ErrorKind::Value, "Request URL is missing a host.");
  std::vector<IpAddress> addresses;
  if (auto numeric = parse_numeric_host(parts.host)) {
    addresses.push_back(*numeric);
  } else {
    addresses = network.resolve(parts.host);
    if (addresses.empty()) vt::raise(vt::ErrorKind::OS, "Could not resolve host: " + parts.host);
  }
  // One address that is not public refuses the whole fetch; it is not merely left out of the list.
  for (const IpAddress& a : addresses)
    if (!is_public_address(a)) refuse();
  return addresses;
}

// One attempt at one address, given `seconds_left` of the fetch's time-out in all.
std::string transfer(const std::string& url, const std::string& connect_to, const UrlFetchLimits& limits,
                     double seconds_left) {
  vt::http::Request request;
  request.url = url;
  request.connect_to = connect_to;
  // A proxy would make the connection in our place, and a redirect could name a host that was not
  // vetted; either would bypass the chosen address.
  request.bypass_proxy = true;
  request.redirects = vt::http::Redirects::none;
  request.connect_timeout = limits.timeout;
  request.read_timeout = limits.timeout;
  request.total_timeout = seconds_left;
  std::string body;
  auto on_headers = [&](long, const vt::http::Headers& headers) {
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A number too big for 64 bits is above any limit. A value that is no number at all is
      // passed over here, since the sink counts the bytes anyway.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > limits.max_bytes))
        too_large(limits.max_bytes);
    }
  };
  auto sink = [&](std::string_view block) {
    // Checked before appending, so the body never grows past the limit even when the length was
    // absent or wrong.
    if (body.size() + block.size() > limits.max_bytes) too_large(limits.max_bytes);
    body.append(block);
  };
  vt::http::perform(request, sink, true, on_headers);
  return body;
}

// The address could not be reached: nothing was sent to it.
bool not_reached(const vt::http::Error& e) { return e.status() == 0 && !e.request_sent(); }

}  // namespace

UrlFetchLimits url_fetch_limits() {
  UrlFetchLimits limits;
  py::object config = vt::server::state().config;
  // The configuration may not be set yet; the defaults hold then, as they do when the section or
  // the setting is missing.
  if (!config || config.is_none() || !config.contains("server")) return limits;
  py::object server = config["server"];
  if (!server.contains("max_url_image_mb")) return limits;
  double mb = 0;
  try {
    mb = server["max_url_image_mb"].cast<double>();
  } catch (const py::cast_error&) {
    // A value that is not a number becomes 0 and so fails the check below with the same message.
    mb = 0;
  }
  if (!(mb > 0) || !std::isfinite(mb))
    vt::raise(vt::ErrorKind::Value, "server.max_url_image_mb must be a positive number");
  limits.max_bytes = static_cast<std::uint64_t>(mb * 1024 * 1024);
  return limits;
}

void set_url_network(UrlNetwork network) {
  std::lock_guard lock(g_network_mutex);
  g_network = std::move(network);
}

std::string fetch_url_image(const std::string& url, const UrlFetchLimits& limits) {
  const UrlParts parts = split_url(url);
  // Comes before the lookup, so a host refused by its text is never resolved.
  if (!host_allowed(parts.host)) refuse();
  const UrlNetwork network = current_network();
  const std::vector<IpAddress> addresses = vetted_addresses(parts, network);
  // The time-out bounds the fetch as a whole, however the picture trickles in and however many
  // addresses are tried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limits.timeout);
  auto seconds_left = [&] {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  };
  const double least = 0.001;  // a time-out of 0 would mean none
  for (size_t i = 0;; ++i) {
    try {
      // Each attempt gets only what is left: with 30 seconds in all and 10 spent on the first
      // address, the second has 20. The list is never empty here, as vetted_addresses raises
      // instead.
      return transfer(url, network.connect(addresses[i]), limits, std::max(seconds_left(), least));
    } catch (const vt::http::Error& e) {
      // A host with several addresses is tried at the next one when one cannot be reached.
      if (i + 1 == addresses.size() || !not_reached(e) || seconds_left() <= 0) throw;
    }
  }
}

Task<std::string> fetch_url_image_on_loop(std::string url, UrlFetchLimits limits) {
  // Not a coroutine: GCC 12 miscompiles an init-capture that moves a coroutine's parameter.
  return on_own_thread([url = std::move(url), limits] { return fetch_url_image(url, limits); });
}

}  // namespace vt::api
