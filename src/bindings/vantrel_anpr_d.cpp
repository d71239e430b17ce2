// Module vantrel_anpr.vantrel_anpr_d: the first-generation plate detector.
#include <pybind11/pybind11.h>

#include "common/py_errors.hpp"

PYBIND11_MODULE(vantrel_anpr_d, m) { vt::register_error_translator(); }
