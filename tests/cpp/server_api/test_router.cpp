/*
 * Matches methods and paths against a small route table and checks the three outcomes: found,
 * wrong method and not found. Routes are tried in the order given, so a fixed path must be listed
 * before a pattern that would also fit it.
 */
#include <gtest/gtest.h>

#include "server/api/router.hpp"

using namespace vt::api;

namespace {

Route route(const char* method, const char* path, const char* name) {
  Route r;
  r.method = method;
  r.path = path;
  r.name = name;
  return r;
}

}  // namespace

TEST(Router, FirstMatchInRegistrationOrder) {
  // If detail came first, GET on /api/history/search would yield the id "search".
  Router router({route("GET", "/api/history/search", "search"), route("GET", "/api/history/{id}", "detail"),
                 route("DELETE", "/api/history/{id}", "delete"), route("POST", "/api/history/batch-delete", "batch"),
                 route("GET", "/", "root")});
  auto m = router.match("GET", "/api/history/search");
  EXPECT_EQ(m.route->name, "search");
  m = router.match("GET", "/api/history/12");
  ASSERT_EQ(m.outcome, Router::Outcome::Found);
  EXPECT_EQ(m.route->name, "detail");
  EXPECT_EQ(m.path_values, std::vector<std::string>{"12"});
  EXPECT_EQ(router.match("POST", "/api/history/batch-delete").route->name, "batch");
  // The fixed path exists only for POST, so DELETE goes on to the pattern, with batch-delete as
  // the id.
  EXPECT_EQ(router.match("DELETE", "/api/history/batch-delete").route->name, "delete");
  EXPECT_EQ(router.match("GET", "/").route->name, "root");

  m = router.match("PUT", "/api/history/12");
  EXPECT_EQ(m.outcome, Router::Outcome::MethodNotAllowed);
  EXPECT_EQ(m.allowed, (std::vector<std::string>{"GET", "DELETE"}));
  // An {id} takes exactly one non-empty segment, and a trailing slash is not forgiven.
  for (const char* path : {"/api/history/", "/api/history//", "/api/history/1/2", "api/history/1", "*", ""})
    EXPECT_EQ(router.match("GET", path).outcome, Router::Outcome::NotFound) << path;
  EXPECT_TRUE(router.has_path("/api/history/7"));
  EXPECT_FALSE(router.has_path("/api/history/7/"));
}
