#pragma once
// The start behind start_server and the restart's start of its new server, which differ in which
// running server makes them start nothing, and in the folder a new server starts in.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::daemon {

// Which running server keeps a start from starting one.
enum class RunningTest {
  // The server of the default configuration, as get_status() reports it (start_server).
  DefaultConfiguration,
  // A server of this system that answers on the host and port the new server would bind (the
  // restart's new server: the server it replaces has been stopped, and a server elsewhere, on the
  // default configuration's port too, is none of its business).
  PortToBind,
};

struct StartRequest {
  // As start_server takes them.
  pybind11::object host = pybind11::none();
  pybind11::object port = pybind11::none();
  pybind11::object daemon = pybind11::bool_(false);
  pybind11::object threads = pybind11::none();
  pybind11::object config_path = pybind11::none();
  RunningTest running = RunningTest::DefaultConfiguration;
  // The folder a detached server starts in, from which the check judges a relative database
  // path; the caller's when unset.
  std::optional<std::string> working_dir;
};

// Checks the configuration the new server would start on, refuses when a server runs (printing
// "Server already running (PID: N)" and its URL), then starts detached or in the foreground.
bool start(const StartRequest& request);

}  // namespace vt::daemon
