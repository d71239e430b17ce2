/*
 * Runs a table of redirects through the function that resolves a location against the address it
 * came from. The result is the absolute target when scheme, host and port agree, and nullopt
 * otherwise.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/url_origin.hpp"

using vt::http::same_origin_target;

TEST(SameOriginTarget, FollowsOnlyTheSameSchemeHostAndPort) {
  struct Case {
    const char* from;
    const char* location;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"http://h:8000/a/b?x=1", "/c", "http://h:8000/c"},
      {"http://h:8000/a/b", "c?d=1", "http://h:8000/a/c?d=1"},
      {"http://h:8000/a", "http://h:8000/z", "http://h:8000/z"},
      {"http://h/a", "http://h:80/b", "http://h:80/b"},
      {"https://h/a", "https://h:443/b", "https://h:443/b"},
      {"http://h:8000/a", "http://h:8001/a", std::nullopt},
      {"http://h/a", "http://h:8080/a", std::nullopt},
      {"https://h/a", "http://h/a", std::nullopt},
      {"http://h/a", "https://h/a", std::nullopt},
      {"http://h/a", "http://other/a", std::nullopt},
      {"http://h/a", "//other/a", std::nullopt},
      {"http://h/a", "http://h@other/a", std::nullopt},
      {"http://127.0.0.1:8000/a", "http://localhost:8000/a", std::nullopt},
      {"http://h/a", "ftp://h/a", std::nullopt},
      {"not an address", "/a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin_target(c.from, c.location), c.expected) << c.from << " -> " << c.location;
  }
}
