#pragma once
// The address guard of recognition by URL: which hosts and addresses an image may be fetched
// from. Plain functions on text, no network.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::api {

// The scheme and host of a URL as Python's urllib.parse.urlsplit reads them: leading control
// characters and blanks dropped, tabs and line breaks removed; the host is the authority without
// user information, port and IPv6 brackets, in lower case (an IPv6 zone keeps its case); both
// empty when absent. Throws vt::Error (Value) "Invalid IPv6 URL" for unbalanced brackets or a
// bracketed host that is no IPv6 address.
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts split_url(std::string_view url);

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// An address literal as Python's ipaddress.ip_address reads one: dotted IPv4 with four decimal
// parts and no leading zeros, or IPv6 (an embedded IPv4 tail and a "%zone" suffix allowed).
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Any numeric host spelling the system's address parser takes ("127.1", "2130706433", "0x7f.1",
// and the literals above).
std::optional<IpAddress> parse_numeric_host(const std::string& host);

// False for addresses that are private (not globally reachable by the IANA special-purpose
// registries; the shared space 100.64.0.0/10 excepted), loopback, reserved or link-local.
bool is_public_address(const IpAddress& address);

// The guard on the host text alone: an address literal must be public; any other host (the empty
// one included) must not begin with a blocked prefix (the loopback name, "0.0.0.0", the cloud
// metadata service's name and address).
bool host_allowed(std::string_view host);

// The address as text ("10.0.0.1", "::1").
std::string address_text(const IpAddress& address);

}  // namespace vt::api
