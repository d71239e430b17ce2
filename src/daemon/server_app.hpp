#pragma once
// What a start needs before it runs a server: the server application and a free port.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::daemon {

// True when the server application module can be imported (found, not loaded).
bool server_app_present();

// The server application module, loaded now; nothing when it is not installed. Failures while
// it loads (a dependency of its own missing, a broken build) raise.
std::optional<pybind11::module_> import_server_app();

// The line that says the server application is missing and how to install it.
void say_server_app_missing();

// True, after saying so, when a server could not listen on the port of that host (taken, out of
// range, or an address that cannot be listened on).
bool refuse_taken_port(const std::string& host, pybind11::handle port);

}  // namespace vt::daemon
