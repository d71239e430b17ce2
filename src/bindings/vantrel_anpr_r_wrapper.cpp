// vantrel_anpr.vantrel_anpr_r_wrapper: builds a single-pass reader of the generation named by a
// version word.
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "reader/version_choice.hpp"

namespace py = pybind11;

PYBIND11_MODULE(vantrel_anpr_r_wrapper, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // All three generations load with this module; the factory itself is looked up at call time.
  for (const char* module : {"vantrel_anpr.vantrel_anpr_r_v14", "vantrel_anpr.vantrel_anpr_r_v15",
                             "vantrel_anpr.vantrel_anpr_r_v16"}) {
    py::module_::import(module);
  }
  m.def(
      "vt_anpr_ocr",
      [](const py::object& model, const py::object& region, const py::object& version, const py::object& backend) {
        vt::py_args::optional_str(model, "model");
        vt::py_args::optional_str(region, "region");
        auto word = vt::py_args::optional_str(version, "version");
        vt::py_args::optional_str(backend, "backend");
        const auto& generation = vt::reader::generation_for_version(word);
        std::string code(generation.code);
        return py::module_::import(("vantrel_anpr.vantrel_anpr_r_" + code).c_str())
            .attr(generation.factory_name().c_str())(model, region, backend);
      },
      py::arg("model"), py::arg("region"), py::arg("version") = "v16", py::arg("backend") = "auto");
  py::list public_names;
  public_names.append("vt_anpr_ocr");
  m.attr("__all__") = public_names;
}
