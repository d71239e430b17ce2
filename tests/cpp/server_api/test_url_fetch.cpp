// Fetching a picture by URL: its time-out bounds the fetch as a whole.
#include <gtest/gtest.h>

#include <string>

#include <pybind11/embed.h>

#include "common/http_client.hpp"
#include "server/api/url_fetch.hpp"

namespace py = pybind11;

TEST(UrlFetch, APictureThatTricklesInIsCutAtTheTimeOut) {
  py::module_::import("sys").attr("path").attr("insert")(0, VANTREL_TESTS_DIR);
  py::module_ doubles = py::module_::import("support.http_double");
  // Each byte comes well within the time-out; the whole body takes ten times as long.
  py::object images = doubles.attr("HttpDouble")();
  images.attr("routes")["/plate.jpg"] =
      doubles.attr("Reply")(200, py::bytes(std::string(20, 'x')), py::arg("trickle") = 0.5);
  const int port = images.attr("server").attr("server_address")[py::int_(1)].cast<int>();
  vt::api::set_url_network({{}, [port](const vt::api::IpAddress&) { return "127.0.0.1:" + std::to_string(port); }});
  vt::api::UrlFetchLimits limits;
  limits.timeout = 1;
  std::string failure = "none";
  try {
    vt::api::fetch_url_image("http://93.184.216.34/plate.jpg", limits);
  } catch (const vt::http::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::Timeout);
    failure = e.what();
  }
  vt::api::set_url_network({});
  images.attr("close")();
  EXPECT_EQ(failure, "Request timed out");
}
