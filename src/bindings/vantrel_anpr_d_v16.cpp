// Module vantrel_anpr.vantrel_anpr_d_v16: the v16 plate detector.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_errors.hpp"
#include "detector/single_pass_classes.hpp"

namespace py = pybind11;
using namespace vt::detector;

PYBIND11_MODULE(vantrel_anpr_d_v16, m) {
  vt::register_error_translator();
  binding::bind_generation<V16>(m);
  m.def(
      "get_v16_model_filename",
      [](TextArg resolution, TextArg backend, TextArg precision) {
        return v16_generation().file_stem(std::nullopt, resolution.value,
                                          backend.value.value_or(""), precision.value);
      },
      py::arg("resolution"), py::arg("backend"), py::arg("precision"));
  m.def(
      "parse_v16_model_string",
      [](const std::string& name) -> py::tuple {
        auto parts = v16_generation().parse_model_name(name);
        if (!parts) return py::make_tuple(py::none(), py::none());
        return py::make_tuple((*parts)[0], (*parts)[1]);
      },
      py::arg("model_name"));
}
