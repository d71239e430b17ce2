/*
 * Fills the command-line module with the recognition functions, version, region lookup, numpy and
 * constants that handlers fetch from it by name. An import or attribute that fails throws out of
 * the set-up.
 */
#include "cli/module_setup.hpp"

#include "cli/recognition.hpp"
#include "cli/server_help.hpp"
#include "common/console.hpp"

namespace py = pybind11;

namespace vt::cli {

void setup_module(py::module_& module) {
  console::use_utf8_on_windows();

  // The names bound below are references taken now, so replacing one in `vantrel_anpr` later does
  // not change this module's.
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
