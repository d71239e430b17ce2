/*
 * Turns stored bytes into Json by way of the interpreter's own parser; a failure in decoding,
 * parsing or converting ends in an empty result.
 */
#include "server/history/py_json_loads.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;

namespace vt::history {

std::optional<vt::json::Json> python_json_loads(const std::string& text) {
  vt::GilAcquire gil;
  try {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    const auto source = py::reinterpret_steal<py::str>(decoded);
    return vt::json::from_python(py::module_::import("json").attr("loads")(source));
  } catch (...) {
    // Has to stay inside the handler: it takes no argument, so the exception must still be current
    // here.
    vt::rethrow_if_interrupt();
    return std::nullopt;
  }
}

}  // namespace vt::history
