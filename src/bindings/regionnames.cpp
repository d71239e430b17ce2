// vantrel_anpr.regionnames: user region words -> region codes and reader region names.
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"
#include "common/py_errors.hpp"
#include "pipeline/region_names.hpp"

namespace py = pybind11;
namespace rn = vt::regions;

PYBIND11_MODULE(regionnames, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // Loaded before a function is bound, so that a failure here stops the import instead of
  // surfacing at a later lookup.
  rn::load_tables();
  m.doc() = "Region words (country codes, country names, regions) -> region codes and reader region names.";

  // The functions take a bare handle, so pybind11 does no type check: None and objects that are
  // not str reach the region code, which decides what to do with them.
  m.def("normalize_region_alias", [](py::handle region) { return rn::normalize_region_alias(region); },
        "The region code (eup, na, kr, cn, jp, univ) for a country or region word; None means univ.",
        py::arg("region"));
  m.def("to_internal_region", [](py::handle region) { return rn::to_internal_region(region); },
        "The reader region name (euplus, na, korea, china, japan, univ) for a country or region word.",
        py::arg("region"));
  m.def("to_api_region", [](py::handle region) { return rn::to_api_region(region); },
        "The region code for a country or region word.", py::arg("region"));
  // Bound without a docstring; the underscore marks it as internal.
  m.def("_normalize_key", [](py::handle text) { return rn::normalize_key(text); }, py::arg("text"));
}
