#pragma once
// The parts of the vantrel_anpr_server_app module: one binding function per binding file, each
// adding its names to the module. The module file calls them in order.
#include <pybind11/pybind11.h>

// Server core: state, log and event fan-out, model set-up, health monitor, usage query, MCP
// mount, recognition of one request (server_core_bindings.cpp).
void bind_server_core(pybind11::module_& m);

// HTTP application: create_app, lifespan, the application class (server_app_api.cpp).
void bind_server_api(pybind11::module_& m);

// Recognition API: fetching an image by URL and its network seam (server_app_recognition.cpp).
void bind_recognition_api(pybind11::module_& m);

// The record functions of the history, statistics, watch-list and alert routes, for the MCP tools
// (server_records_api.cpp).
void bind_server_records(pybind11::module_& m);
