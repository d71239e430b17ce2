// The address guard of recognition by URL: URL hosts as Python's urlsplit reads them, address
// literals and their classes, blocked host prefixes.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "server/api/url_guard.hpp"

using vt::api::host_allowed;
using vt::api::is_public_address;
using vt::api::parse_ip_literal;
using vt::api::parse_numeric_host;
using vt::api::split_url;

// The host comes out in lower case, without port, user information or brackets. Text that has no
// usable scheme gives empty parts and no exception, so callers have to check the parts.
TEST(SplitUrl, SchemeAndHost) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  } cases[] = {
      {"http://Example.COM/a", "http", "example.com"},
      {"HTTPS://u:p@Host:8080/x?y#z", "https", "host"},
      {"http://a@b@c.test/", "http", "c.test"},          // the last "@" ends the user information
      {"http://[::1]:80/", "http", "::1"},
      {"http://[FE80::1%25Eth0]/", "http", "fe80::1%25Eth0"},  // the zone keeps its case
      {"  \x01http://h/", "http", "h"},                    // leading controls and blanks dropped
      {"ht\ntp://h\t.test/", "http", "h.test"},            // tabs and line breaks removed anywhere
      {"http://h?q=//x", "http", "h"},
      {"http://h#frag@x", "http", "h"},
      {"file:///etc/passwd", "file", ""},
      {"plate.jpg", "", ""},
      {"//h.test/x", "", "h.test"},
      {"1http://h/", "", ""},                              // a scheme begins with a letter
      {"", "", ""},
  };
  // The trace adds the URL to a failure message, which otherwise would show only the two differing
  // parts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
  }
  // Brackets must come as a pair, enclose the whole host and hold an IPv6 address; anything else
  // throws, unlike a missing scheme.
  for (const char* bad : {"http://[::1/", "http://::1]/", "http://x[::1]/", "http://[::1]x/", "http://[1.2.3.4]/",
                          "http://[v1.x]/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(split_url(bad), vt::Error);
  }
}

TEST(AddressLiterals, StrictAsPythonReadsThem) {
  for (const char* literal : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::", "::1", "fe80::1%eth0",
                              "::ffff:1.2.3.4", "2001:db8::1"})
    EXPECT_TRUE(parse_ip_literal(literal)) << literal;
  // Short, decimal, hexadecimal and zero-padded forms are refused here, as are an empty zone after
  // "%" and a trailing blank.
  for (const char* other : {"127.1", "2130706433", "01.2.3.4", "1.2.3.256", "0x7f.0.0.1", "fe80::1%", "host", "",
                            "1.2.3.4 "})
    EXPECT_FALSE(parse_ip_literal(other)) << other;
  // The system's spellings of numeric hosts name addresses too.
  for (auto [spelling, address] : {std::pair{"127.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"},
                                   {"0x7f.0.0.1", "127.0.0.1"}, {"017700000001", "127.0.0.1"}, {"0", "0.0.0.0"}}) {
    auto parsed = parse_numeric_host(spelling);
    ASSERT_TRUE(parsed) << spelling;
    EXPECT_EQ(vt::api::address_text(*parsed), address);
  }
  // A name gives an empty result; nothing is looked up.
  EXPECT_FALSE(parse_numeric_host("images.test"));
}

TEST(AddressClasses, OnlyGloballyReachableAddressesArePublic) {
  for (const char* refused :
       {"0.1.2.3", "10.1.2.3", "127.0.0.1", "127.255.0.9", "169.254.169.254", "172.16.0.1", "172.31.255.255",
        "192.0.0.8", "192.0.2.1", "192.168.0.10", "198.18.0.1", "198.51.100.7", "203.0.113.9", "240.0.0.1",
        "255.255.255.255", "::", "::1", "::ffff:127.0.0.1", "::ffff:8.8.8.8", "64:ff9b:1::1", "100::1",
        "2001::1", "2001:db8::1", "2002::1", "3fff::1", "fc00::1", "fd12::1", "fe80::1", "fe80::1%eth0",
        "4000::1", "fe00::1", "64:ff9b::808:808"})
    EXPECT_FALSE(is_public_address(*parse_ip_literal(refused))) << refused;
  // 2001:1::1 and 2001:20::1 are exceptions inside a range that is otherwise refused, as 2001::1
  // above shows, so the exceptions have to win over the wider range.
  for (const char* accepted : {"100.64.0.1", "100.127.255.254", "1.1.1.1", "8.8.8.8", "93.184.216.34",
                               "172.32.0.1", "192.0.0.9", "192.0.0.10", "224.0.0.1", "2606:4700::1111",
                               "2001:4860:4860::8888", "2001:1::1", "2001:20::1"})
    EXPECT_TRUE(is_public_address(*parse_ip_literal(accepted))) << accepted;
}

// Literals are judged by address class and other hosts by how they begin. So localhost.example and
// 0.0.0.0.example are refused, while my-localhost passes because the blocked word isn't at its
// start. 127.1 passes as well, since it is no strict literal.
TEST(HostGuard, LiteralsByClassNamesByPrefix) {
  for (const char* refused : {"127.0.0.1", "::1", "localhost", "LocalHost", "localhost.example", "0.0.0.0",
                              "0.0.0.0.example", "metadata.google.internal", "169.254.169.254",
                              "169.254.169.254.example"})
    EXPECT_FALSE(host_allowed(refused)) << refused;
  // Judged by their text alone here; the fetch resolves them and checks the addresses.
  for (const char* allowed : {"", "images.test", "127.1", "2130706433", "my-localhost", "93.184.216.34", "100.64.0.1"})
    EXPECT_TRUE(host_allowed(allowed)) << allowed;
}
