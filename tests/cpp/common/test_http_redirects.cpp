/*
 * Sends requests with the same-origin redirect setting through perform and checks which redirects
 * it follows. The fixture starts two local servers from Python, so the embedded interpreter must
 * already be running. A test installs a canned redirect on `home`, performs a request, then judges
 * it by the response and by the log of requests each server keeps. Since `other` logs too, a
 * request that strays to another origin is seen even if the response looks right.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pybind11/embed.h>

#include "common/http_client.hpp"

namespace py = pybind11;
using vt::http::Redirects;
using vt::http::Request;

namespace {

// Two stand-in servers (tests/support/http_double.py) on 127.0.0.1: `home`, where requests go,
// and `other`, another origin on another port.
class SameOriginRedirects : public ::testing::Test {
 protected:
  void SetUp() override {
    py::module_::import("sys").attr("path").attr("insert")(0, VANTREL_TESTS_DIR);
    py::module_ doubles = py::module_::import("support.http_double");
    reply_ = doubles.attr("Reply");
    home_ = doubles.attr("HttpDouble")();
    other_ = doubles.attr("HttpDouble")();
    home_url_ = home_.attr("url").cast<std::string>();
    other_url_ = other_.attr("url").cast<std::string>();
    route(home_, "/final", reply_(200, py::bytes("done")));
    route(other_, "/final", reply_(200, py::bytes("elsewhere")));
  }
  void TearDown() override {
    home_.attr("close")();
    other_.attr("close")();
  }
  // Assigning to the routes replaces an earlier reply for the same path, which lets a loop
  // redirect /start again and again.
  void route(py::object& server, const std::string& path, py::object reply) { server.attr("routes")[py::str(path)] = reply; }
  void redirect(const std::string& path, int status, const std::string& location) {
    py::dict headers;
    headers["Location"] = location;
    route(home_, path, reply_(status, py::bytes("redirect body"), headers));
  }
  // (method, path, body, content type) of each request a server received.
  static std::vector<std::vector<std::string>> received(py::object& server) {
    std::vector<std::vector<std::string>> out;
    for (py::handle r : server.attr("requests")) {
      // A request without a content type gives "" here, which is what the bodiless cases expect.
      py::object type = r.attr("headers").attr("get")("content-type", "");
      out.push_back({r.attr("method").cast<std::string>(), r.attr("path").cast<std::string>(),
                     r.attr("body").cast<std::string>(), type.cast<std::string>()});
    }
    return out;
  }
  Request request(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.url = home_url_ + path;
    r.redirects = Redirects::same_origin;
    if (method == "POST") {
      r.body = "secret=1";
      r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    }
    return r;
  }

  py::object reply_, home_, other_;
  std::string home_url_, other_url_;
};

}  // namespace

TEST_F(SameOriginRedirects, AnotherOriginIsNeverContacted) {
  for (const std::string& target : {other_url_ + "/final", "http://localhost:" + home_url_.substr(home_url_.rfind(':') + 1) + "/final"}) {
    redirect("/start", 302, target);
    // With false as the third argument an error status comes back as a response; the POST below
    // leaves it out, and the same 302 is thrown.
    auto response = vt::http::perform(request("GET", "/start"), {}, false);
    EXPECT_EQ(response.status, 302) << target;
    EXPECT_EQ(response.body, "redirect body");
    try {
      vt::http::perform(request("POST", "/start"));
      ADD_FAILURE() << "a redirect that is not followed is an error status";
    } catch (const vt::http::Error& e) {
      EXPECT_EQ(e.status(), 302);
    }
  }
  EXPECT_TRUE(received(other_).empty());
}

TEST_F(SameOriginRedirects, MethodAndBodyAfterEachKindOfRedirect) {
  // 301, 302 and 303 turn a POST into a GET without body or content type, 307 and 308 repeat it
  // whole, and a HEAD stays a HEAD.
  struct Case {
    const char* method;
    int status;
    std::vector<std::string> final_request;  // method, path, body, content type
  };
  const Case cases[] = {
      {"GET", 301, {"GET", "/final", "", ""}},
      {"GET", 302, {"GET", "/final", "", ""}},
      {"POST", 301, {"GET", "/final", "", ""}},
      {"POST", 302, {"GET", "/final", "", ""}},
      {"POST", 303, {"GET", "/final", "", ""}},
      {"POST", 307, {"POST", "/final", "secret=1", "application/x-www-form-urlencoded"}},
      {"POST", 308, {"POST", "/final", "secret=1", "application/x-www-form-urlencoded"}},
      {"HEAD", 303, {"HEAD", "/final", "", ""}},
  };
  for (const Case& c : cases) {
    home_.attr("requests").attr("clear")();
    // The three forms of Location, full URL, absolute path and path relative to /start, must all
    // lead to /final on `home`.
    for (const std::string& location : {home_url_ + "/final", std::string("/final"), std::string("final")}) {
      redirect("/start", c.status, location);
      long announced = 0;
      int announcements = 0;
      // The callback must run once, with the final 200; the redirect before it is not announced.
      auto response = vt::http::perform(request(c.method, "/start"), {}, true, [&](long status, const vt::http::Headers&) {
        announced = status;
        ++announcements;
      });
      EXPECT_EQ(response.status, 200) << c.method << " " << c.status << " " << location;
      EXPECT_EQ(response.body, c.method == std::string("HEAD") ? "" : "done");
      EXPECT_EQ(announced, 200);
      EXPECT_EQ(announcements, 1);
      auto seen = received(home_);
      // Fatal on a mismatch because seen[1] is read next: seen[0] is /start and seen[1] the
      // request after the redirect.
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1], c.final_request) << c.method << " " << c.status << " " << location;
      home_.attr("requests").attr("clear")();
    }
  }
  EXPECT_TRUE(received(other_).empty());
}

TEST_F(SameOriginRedirects, EndlessRedirectsStopAfterTheLimit) {
  redirect("/loop", 307, "/loop");
  auto response = vt::http::perform(request("GET", "/loop"), {}, false);
  EXPECT_EQ(response.status, 307);
  // The first request is not itself a redirect followed, hence the one above the limit; the last
  // 307 is then returned as it is.
  EXPECT_EQ(received(home_).size(), static_cast<size_t>(vt::http::kMaxSameOriginRedirects + 1));
}
