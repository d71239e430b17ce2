// What the daemon module holds once loaded, besides its operations.
#include "common/console.hpp"
#include "daemon/operations.hpp"

namespace py = pybind11;

namespace vt::daemon {

void setup_module(py::module_& module) {
  console::use_utf8_on_windows();
  // The host facilities that the operations use at call time (tests replace platform.system to
  // take another platform's branch).
  for (const char* name : {"os", "sys", "platform"}) module.attr(name) = py::module_::import(name);
  module.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ config = py::module_::import("vantrel_anpr.vantrel_anpr_server_config");
  module.attr("get_config_dir") = config.attr("get_config_dir");
  module.attr("load_config") = config.attr("load_config");
}

}  // namespace vt::daemon
