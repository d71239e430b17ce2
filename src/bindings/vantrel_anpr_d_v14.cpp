// Module vantrel_anpr.vantrel_anpr_d_v14: the v14 plate detector.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_errors.hpp"
#include "detector/single_pass_classes.hpp"

namespace py = pybind11;
using namespace vt::detector;

PYBIND11_MODULE(vantrel_anpr_d_v14, m) {
  vt::register_error_translator();
  binding::bind_generation<V14>(m);
  m.def(
      "get_model_filename",
      [](TextArg size, TextArg resolution, TextArg backend, TextArg precision) {
        return v14_generation().file_stem(size.value, resolution.value,
                                          backend.value.value_or(""), precision.value);
      },
      py::arg("size"), py::arg("resolution"), py::arg("backend"), py::arg("precision"));
  m.def(
      "parse_v14_model_string",
      [](const std::string& name) -> py::tuple {
        auto parts = v14_generation().parse_model_name(name);
        if (!parts) return py::make_tuple(py::none(), py::none(), py::none());
        return py::make_tuple((*parts)[0], (*parts)[1], (*parts)[2]);
      },
      py::arg("model_name"));
}
