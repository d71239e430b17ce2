/*
 * Takes URLs apart and judges whether a host or an address belongs to the public internet. Text is
 * first reduced to a host, a host that is an address is turned into bytes, and the bytes are
 * matched against tables of network blocks. Host names can be judged here only by how they begin;
 * their addresses have to be passed to is_public_address once resolved. The tables are built on
 * first use and are constant afterwards.
 */
#include "server/api/url_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"

namespace vt::api {
namespace {

// Tested in this order; a host that begins with any of them is refused.
constexpr const char* kBlockedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google", "169.254.169.254"};

// `bits` counts the leading bits that must agree; those after them are ignored.
struct Network {
  IpAddress base;
  int bits;
};

Network network(const char* cidr) {
  const std::string text(cidr);
  const size_t slash = text.find('/');
  auto base = parse_ip_literal(text.substr(0, slash));
  // Reached only through a misspelt entry in the tables below, and then at the first
  // classification.
  if (!base) throw std::logic_error("bad network " + text);
  return {*base, std::stoi(text.substr(slash + 1))};
}

bool contains(const Network& net, const IpAddress& a) {
  // The families never match each other, so an IPv4 block says nothing about the same address
  // written as IPv6.
  if (net.base.v6 != a.v6) return false;
  int bits = net.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net.base.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

bool in_any(const std::vector<Network>& nets, const IpAddress& a) {
  for (const Network& n : nets)
    if (contains(n, a)) return true;
  return false;
}

std::vector<Network> networks(std::initializer_list<const char*> cidrs) {
  std::vector<Network> out;
  for (const char* c : cidrs) out.push_back(network(c));
  return out;
}

// The blocks that Python's ipaddress counts as private (not globally reachable by the IANA
// special-purpose registries), less the globally reachable blocks inside them; and the blocks
// refused whatever those say: loopback, link-local and reserved.
struct Classification {
  std::vector<Network> private_blocks = networks({
      "0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
      "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
      "255.255.255.255/32", "::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/23",
      "2001:db8::/32", "2002::/16", "3fff::/20", "fc00::/7", "fe80::/10"});
  std::vector<Network> reachable = networks({"192.0.0.9/32", "192.0.0.10/32", "2001:1::1/128", "2001:1::2/128",
                                             "2001:3::/32", "2001:4:112::/48", "2001:20::/28", "2001:30::/28"});
  // ::/8 also takes in IPv4 addresses mapped into IPv6 (::ffff:a.b.c.d), so these are refused even
  // when the IPv4 address itself is public.
  std::vector<Network> always = networks({
      "127.0.0.0/8", "169.254.0.0/16", "240.0.0.0/4", "::1/128", "fe80::/10",
      // reserved by the IETF
      "::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3", "6000::/3", "8000::/3",
      "a000::/3", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9"});
};

const Classification& classification() {
  // A static local is initialized once even when several threads arrive together, which matters as
  // fetches run on their own threads.
  static const Classification c;
  return c;
}

std::string_view strip_leading_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  return s;
}

bool scheme_char(char c) { return vt::ascii_is_alnum(c) || c == '+' || c == '-' || c == '.'; }

std::string invalid_ipv6() { vt::raise(vt::ErrorKind::Value, "Invalid IPv6 URL"); }

}  // namespace

UrlParts split_url(std::string_view raw) {
  std::string url;
  // Tabs and line breaks are dropped anywhere in the URL, so one placed inside the scheme or host
  // does not change what is recognized.
  for (char c : strip_leading_controls(raw))
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  UrlParts parts;
  std::string_view rest = url;
  const size_t colon = rest.find(':');
  // "localhost:80/x" gives the scheme "localhost" and, with no "//" after the colon, an empty
  // host.
  if (colon != std::string_view::npos && colon > 0 && vt::ascii_is_alpha(rest[0])) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) valid = valid && scheme_char(c);
    if (valid) {
      parts.scheme = vt::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) invalid_ipv6();
  // The last '@' ends the user part: in "a@b@host" the host is "host".
  const size_t at = netloc.rfind('@');
  const std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  if (open) {
    const size_t start = hostinfo.find('[');
    const size_t end = hostinfo.find(']', start);
    if (start != 0 || end == std::string_view::npos) invalid_ipv6();
    // For "[::1]:80" the closing bracket is at 4, so three characters from 1 give "::1" and ":80"
    // is left over.
    host = hostinfo.substr(1, end - 1);
    const std::string_view after = hostinfo.substr(end + 1);
    if (!after.empty() && after.front() != ':') invalid_ipv6();
    auto literal = parse_ip_literal(host);
    // Brackets are for IPv6 only; an IPv4 address inside them is an error.
    if (!literal || !literal->v6) invalid_ipv6();
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  const size_t zone = host.find('%');
  parts.host = vt::ascii_lower(host.substr(0, zone));
  // The zone keeps its case, since it may name a network interface: "FE80::1%Eth0" becomes
  // "fe80::1%Eth0".
  if (zone != std::string_view::npos) parts.host += host.substr(zone);
  return parts;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  // inet_pton takes only the full four-part form, so "127.1" is not a literal here and is left to
  // parse_numeric_host.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  const size_t zone = s.find('%');
  if (zone != std::string::npos && zone + 1 == s.size()) return std::nullopt;
  // The zone is cut off and not kept: "fe80::1%eth0" gives the address fe80::1. A '%' with nothing
  // after it was refused above.
  if (inet_pton(AF_INET6, s.substr(0, zone).c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_numeric_host(const std::string& host) {
  if (auto literal = parse_ip_literal(host)) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  IpAddress a;
  if (found->ai_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  } else {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, 16);
  }
  freeaddrinfo(found);
  return a;
}

bool is_public_address(const IpAddress& address) {
  const Classification& c = classification();
  // Comes first because no exception may lift these blocks.
  if (in_any(c.always, address)) return false;
  return !in_any(c.private_blocks, address) || in_any(c.reachable, address);
}

bool host_allowed(std::string_view host) {
  // An address is judged by its blocks alone; the prefixes are for names.
  if (auto literal = parse_ip_literal(host)) return is_public_address(*literal);
  const std::string lower = vt::ascii_lower(host);
  for (const char* prefix : kBlockedPrefixes)
    if (lower.rfind(prefix, 0) == 0) return false;
  return true;
}

std::string address_text(const IpAddress& address) {
  // Long enough for the longest IPv6 text with its terminator, and so for IPv4 too.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace vt::api
