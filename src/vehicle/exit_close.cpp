/*
 * Hooks a Python client's close method into interpreter exit.
 */
#include "vehicle/exit_close.hpp"

namespace py = pybind11;

namespace vt::vehicle {

void close_at_exit(py::handle client) { py::module_::import("atexit").attr("register")(client.attr("close")); }

}  // namespace vt::vehicle
