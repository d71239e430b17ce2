#pragma once
// pybind11 glue shared by the three single-pass reader modules: each module binds its own
// subclass of SinglePassReader (one Python class per generation) with the same interface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "reader/national_mappings.hpp"
#include "reader/region_tables.hpp"
#include "reader/single_pass_reader.hpp"

namespace vt::reader {

// Module set-up common to v14, v15 and v16: imports the model-store operation (the module fails
// to load without it), quiets ONNX Runtime's logger, and binds the class, its factory, the
// console function, the region helpers and REGION_MAPPING.
template <typename Reader>
void bind_single_pass_module(pybind11::module_& m, const Generation& generation, const char* class_name,
                             const char* factory_name, const char* print_name) {
  namespace py = pybind11;
  vt::register_error_translator();

  py::module_::import("vantrel_anpr.vantrel_anpr_p").attr(std::string(generation.store_operation).c_str());
  try {
    py::module_::import("onnxruntime").attr("set_default_logger_severity")(3);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }

  py::object cls =
      py::class_<Reader>(m, class_name)
          .def(py::init([](const py::object& model_name, const py::object& region, const py::object& backend) {
                 using vt::py_args::optional_str;
                 return new Reader(optional_str(model_name, "model_name"), optional_str(region, "region"),
                                   optional_str(backend, "backend"));
               }),
               py::arg("model_name"), py::arg("region"), py::arg("backend") = "auto")
          .def("predict", &Reader::predict, py::arg("images"))
          .def(
              "set_region",
              [](Reader& self, const py::object& region) { self.set_region(vt::py_args::optional_str(region, "region")); },
              py::arg("region"))
          .def_property_readonly("current_region", &Reader::current_region)
          .def_property_readonly("available_regions", &Reader::available_regions);

  const Generation* gen = &generation;
  m.def(
      factory_name,
      [cls, gen](const py::object& model, const py::object& region, const py::object& backend) {
        print_factory_banner(*gen, py::str(model), py::str(region), py::str(backend));
        return cls(model, region, backend);
      },
      py::arg("model"), py::arg("region"), py::arg("backend") = "auto");

  m.def(
      print_name,
      [gen](const py::object& message) { print_reader_line(*gen, py::str(message).cast<std::string>()); },
      py::arg("message"));

  const RegionRules rules = generation.rules;
  m.def(
      "_normalize_region_token", [rules](const std::string& word) { return normalize_region_token(word, rules); },
      py::arg("region"));

  py::dict mapping;
  for (const auto& [key, code] : region_table(rules)) mapping[py::str(key)] = py::str(code);
  m.attr("REGION_MAPPING") = mapping;
  py::list public_names;
  public_names.append(factory_name);
  m.attr("__all__") = public_names;
}

}  // namespace vt::reader
