#include "cli/module_setup.hpp"

#include "cli/recognition.hpp"
#include "cli/server_help.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

// UTF-8 with backslash escapes for unencodable characters, so every text reaches the console.
void switch_windows_console() {
  py::module_ sys = py::module_::import("sys");
  if (sys.attr("platform").cast<std::string>() != "win32") return;
  for (const char* name : {"stdout", "stderr"}) {
    try {
      py::object stream = py::getattr(sys, name, py::none());
      if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
      stream.attr("reconfigure")(py::arg("encoding") = "utf-8",
                                 py::arg("errors") = "backslashreplace");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

}  // namespace

void setup_module(py::module_& module) {
  switch_windows_console();

  py::module_ front = py::module_::import("vantrel_anpr");
  for (const char* name : {"vantrel_anpr_from_image_file", "vt_anpr_detector_v14",
                           "vt_anpr_detector_v16", "vt_anpr_ocr_v14", "vt_anpr_ocr_v15",
                           "vt_anpr_ocr_v16"}) {
    module.attr(name) = front.attr(name);
  }
  module.attr("__version__") = py::module_::import("vantrel_anpr._version").attr("__version__");
  module.attr("to_internal_region") =
      py::module_::import("vantrel_anpr.regionnames").attr("to_internal_region");
  module.attr("np") = py::module_::import("numpy");

  py::set extensions;
  for (const char* ext : kImageExtensions) extensions.add(py::str(ext));
  module.attr("ALLOWED_IMAGE_EXTENSIONS") = extensions;
  module.attr("_SERVER_HELP") = py::str(std::string(kServerHelp));
}

}  // namespace vt::cli
