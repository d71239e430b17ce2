#pragma once
// The on-device client's close at process exit (pybind11 glue for the vehicle-attribute bindings).
#include <pybind11/pybind11.h>

namespace vt::vehicle {

// Registers `client.close` with Python's atexit, which runs it when the interpreter exits and
// keeps the client alive until then. Every successfully constructed client is registered, so no
// llama-server child outlives the process; a construction that fails registers nothing.
void close_at_exit(pybind11::handle client);

}  // namespace vt::vehicle
