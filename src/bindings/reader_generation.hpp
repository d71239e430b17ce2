#pragma once
// pybind11 glue shared by the three single-pass reader modules: each module binds its own
// subclass of SinglePassReader (one Python class per generation) with the same interface.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "reader/generation.hpp"
#include "reader/national_mappings.hpp"
#include "reader/region_tables.hpp"
#include "reader/single_pass_reader.hpp"

namespace vt::reader {

// The reader class of one generation: a C++ type of its own, as every bound class must be.
template <const Generation& (*Gen)()>
struct GenerationReader : SinglePassReader {
  GenerationReader(const std::optional<std::string>& model_name, const std::optional<std::string>& region,
                   const std::optional<std::string>& backend)
      : SinglePassReader(Gen(), model_name, region, backend) {}
};

// Module set-up common to v14, v15 and v16: imports the model-store operation (the module fails
// to load without it), quiets ONNX Runtime's logger, and binds the class
// vt_anpr_ocr_<code>_base, its factory vt_anpr_ocr_<code>, the console function
// print_ocr_<code>, the region helpers and REGION_MAPPING.
template <const Generation& (*Gen)()>
void bind_single_pass_module(pybind11::module_& m) {
  namespace py = pybind11;
  using Reader = GenerationReader<Gen>;
  const Generation& generation = Gen();
  const std::string code(generation.code);
  const std::string class_name = "vt_anpr_ocr_" + code + "_base";
  const std::string factory_name = generation.factory_name();
  const std::string print_name = "print_ocr_" + code;
  vt::register_error_translator();
  vt::register_exit_hook();

  py::module_::import("vantrel_anpr.vantrel_anpr_p").attr(std::string(generation.store_operation).c_str());
  try {
    py::module_::import("onnxruntime").attr("set_default_logger_severity")(3);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }

  py::object cls =
      py::class_<Reader>(m, class_name.c_str())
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
  // Marks predict as the package's own, which reads a crop array as it reads its image object:
  // the pipeline then hands it the array (a subclass that replaces predict gets image objects).
  cls.attr("_native_predict") = cls.attr("predict");

  const Generation* gen = &generation;
  m.def(
      factory_name.c_str(),
      [cls, gen](const py::object& model, const py::object& region, const py::object& backend) {
        print_factory_banner(*gen, py::str(model), py::str(region), py::str(backend));
        return cls(model, region, backend);
      },
      py::arg("model"), py::arg("region"), py::arg("backend") = "auto");

  m.def(
      print_name.c_str(),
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
