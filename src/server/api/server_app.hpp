#pragma once
// The recognition server's HTTP application: create_app, its start-up and stop sequences, and
// lifespan(app). GIL held for all of them.
#include <pybind11/pybind11.h>

#include "server/api/application.hpp"

namespace vt::api {

// Builds the application on `config` (None: the default configuration, loaded): the worker pool,
// the layers, the MCP endpoint when its pieces are present, and the 39 routes. Returns the
// Python object of the Application.
pybind11::object create_app(pybind11::object config);

// The application create_app made last (the one the process serves), or null.
std::shared_ptr<Application> current_application();

// Folders, history database, models, ready line, health monitor, MCP session manager.
void run_start_sequence(Application& app);
// MCP session manager, health monitor, worker pool, vehicle-attribute client, the last log line.
// Every step runs even when an earlier one failed; the first failure is raised at the end.
void run_stop_sequence(Application& app);

// The default limit of a request body, in megabytes (setting `server.max_body_mb`).
inline constexpr double kDefaultMaxBodyMb = 64;

}  // namespace vt::api
