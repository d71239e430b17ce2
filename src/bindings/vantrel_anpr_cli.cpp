// vantrel_anpr.vantrel_anpr_cli: the command-line tool vt-anpr.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "cli/cli_font.hpp"
#include "cli/draw_results.hpp"
#include "cli/entry.hpp"
#include "cli/gpu_commands.hpp"
#include "cli/gpu_probes.hpp"
#include "cli/info_commands.hpp"
#include "cli/mmc_commands.hpp"
#include "cli/read_command.hpp"
#include "cli/recognition.hpp"
#include "cli/server_client.hpp"
#include "cli/server_command.hpp"
#include "cli/server_detect.hpp"
#include "cli/server_help.hpp"
#include "cli/server_queries.hpp"
#include "common/console.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_errors.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;
using namespace vt::cli;

namespace {

// Load-time set-up: UTF-8 console streams on Windows, the components that the handlers use
// (bound as module attributes) and the module constants.
void setup_module(py::module_& module) {
  vt::console::use_utf8_on_windows();

  // The attributes are copied once, at load. A name absent from the package raises AttributeError
  // and fails the import of this module, and a later replacement on the package does not reach the
  // copies made here.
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

  // A new Python set is filled from the C++ list, so changing the set from Python leaves
  // kImageExtensions as it was.
  py::set extensions;
  for (const char* ext : kImageExtensions) extensions.add(py::str(ext));
  module.attr("ALLOWED_IMAGE_EXTENSIONS") = extensions;
  module.attr("_SERVER_HELP") = py::str(std::string(kServerHelp));
}

// ServerRequestError(reason, status=None, body=None), an OSError whose text is the reason, or
// "HTTP <status>: <reason>" for a status reply.
void bind_server_request_error(py::module_& m) {
  // The type is static because the translator below is a lambda without captures, as pybind11
  // takes a plain function pointer there, and it still needs the type long after this function has
  // returned.
  static py::exception<ServerRequestError> type(m, "ServerRequestError", PyExc_OSError);
  py::object cls = type;
  // The class gets its own initialiser, so errors raised by Python code and errors translated from
  // C++ carry the same three attributes. is_method makes Python pass the instance as self.
  cls.attr("__init__") = py::cpp_function(
      [](py::object self, py::object reason, py::object status, py::object body) {
        // Status 404 with reason "Not Found" gives "HTTP 404: Not Found"; without a status the
        // text is just "Not Found". The test is for None, so a 0 passed from Python would still be
        // written as a status.
        py::str text = status.is_none() ? py::str(reason) : py::str("HTTP {}: {}").format(status, reason);
        // OSError gets one argument, which it keeps as the error's text. Two arguments would be
        // read as an error number and its message.
        py::module_::import("builtins").attr("OSError").attr("__init__")(self, text);
        self.attr("reason") = reason;
        self.attr("status") = status;
        self.attr("body") = body;
      },
      py::is_method(cls), py::arg("reason"), py::arg("status") = py::none(), py::arg("body") = py::none());
  // A C++ exception of another type passes through the catch and leaves the lambda, which is how
  // pybind11 knows to try the next translator.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ServerRequestError& e) {
      // A C++ status of 0 stands for no status reply, and then both status and body become None.
      // Otherwise the body is handed over as bytes, so it need not be valid text.
      py::object status = e.status() ? py::object(py::int_(e.status())) : py::object(py::none());
      py::object body = e.status() ? py::object(py::bytes(e.body())) : py::object(py::none());
      // Calling the class runs the initialiser above. Setting the error from a message alone would
      // lose the status and body that callers can read from it.
      py::object instance = py::reinterpret_borrow<py::object>(type.ptr())(e.reason(), status, body);
      PyErr_SetObject(type.ptr(), instance.ptr());
    }
  });
}

}  // namespace

// Fills the module in three stages: the error translator and exit hook, then the commands and
// helpers, then the attributes from setup_module. pybind11 tries the newest translator first, so
// the one for ServerRequestError is asked before those registered earlier.
PYBIND11_MODULE(vantrel_anpr_cli, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  m.doc() = "Vantrel ANPR command-line tool (vt-anpr)";

  // The shared_ptr holder lets Python and C++ code own the same font together; it is freed when
  // the last of them lets go.
  py::class_<CliFont, std::shared_ptr<CliFont>>(m, "CliFont")
      .def("getbbox", [](const CliFont& f, py::handle text) {
        // Going through str() accepts objects other than text, so the number 42 is measured as
        // "42".
        const TextBox box = f.getbbox(py::str(text).cast<std::string>());
        return py::make_tuple(box.left, box.top, box.right, box.bottom);
      }, py::arg("text"))
      .def_property_readonly("path", [](const CliFont& f) -> py::object {
        // An empty path is how a font without a file shows itself, and Python sees None for it.
        if (f.path().empty()) return py::none();
        return py::str(f.path());
      })
      .def_property_readonly("size", &CliFont::size);

  m.def("main", &run_main);
  m.def("cmd_read", &cmd_read, py::arg("args"));
  m.def("cmd_model_info", &cmd_model_info, py::arg("args"));
  m.def("cmd_version", &cmd_version, py::arg("args"));
  m.def("cmd_gpu_info", &cmd_gpu_info, py::arg("args"));
  m.def("cmd_gpu_setup", &cmd_gpu_setup, py::arg("args"));
  m.def("_detect_ort_conflict", &detect_ort_conflict);
  m.def("_gpu_target_supported", &gpu_target_supported, py::arg("target"));
  m.def("_pip_run", &pip_run, py::arg("args"));
  m.def("_verify_provider", &verify_provider, py::arg("target"));
  m.def("cmd_mmc_setup", &cmd_mmc_setup, py::arg("args"));
  m.def("cmd_mmc_backend", &cmd_mmc_backend, py::arg("args"));
  m.attr("_LIVE_SWITCH_TIMEOUT") = 120;  // seconds the back-end switch of a running server may take
  m.def("cmd_mmc_uninstall", &cmd_mmc_uninstall, py::arg("args"));
  m.def("_fmt_size", &format_size, py::arg("n"));
  m.def("cmd_server", &cmd_server, py::arg("args"));
  m.def("cmd_server_detect", &cmd_server_detect, py::arg("args"));
  m.def("cmd_server_health", &cmd_server_health, py::arg("args"));
  m.def("cmd_server_mmc", &cmd_server_mmc, py::arg("args"));
  m.def("cmd_server_region", &cmd_server_region, py::arg("args"));
  bind_server_request_error(m);
  m.def("_server_base_url", &server_base_url, py::arg("args"));
  // The arguments are borrowed handles, valid for the length of the call. They are turned into a
  // C++ call description first, and the JSON reply is converted back at the end.
  m.def("_server_api", [](py::handle url, py::handle method, py::handle data, py::handle files, py::handle timeout) {
    return vt::json::to_python(server_api(server_call_from_python(url, method, data, files, timeout)));
  }, py::arg("url"), py::arg("method") = "GET", py::arg("data") = py::none(), py::arg("files") = py::none(),
     py::arg("timeout") = 30);

  m.def("process_image", &process_image, py::arg("image_path"), py::arg("args"));
  m.def("validate_file_path", &validate_path_object, py::arg("path"));
  m.def("draw_results", &draw_results, py::arg("image"), py::arg("results"));
  // The system name is asked for on each call and passed in, so cli_font_for can be given another
  // system's name by other callers.
  m.def("_get_cli_font", [](int font_size) {
    return cli_font_for(py::module_::import("platform").attr("system")().cast<std::string>(),
                        font_size);
  }, py::arg("font_size") = 16);

  // An exception in here fails the import as a whole, so the module is not left loaded with some
  // attributes missing.
  setup_module(m);
}
