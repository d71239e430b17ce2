#include "common/json_column.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;

namespace vt::json {
namespace {

// json.loads(text, strict=False), the three-byte forms of lone surrogates in `text` read as those
// surrogates; nothing when the text is no JSON that it accepts.
std::optional<Json> python_json_loads(const std::string& text) {
  vt::GilAcquire gil;
  try {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    const auto source = py::reinterpret_steal<py::str>(decoded);
    return from_python(py::module_::import("json").attr("loads")(source, py::arg("strict") = false));
  } catch (...) {
    vt::rethrow_if_interrupt();
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> decode_json_column(const std::string& stored) {
  const std::string text = vt::utf8_replace_keep_surrogates(stored);
  try {
    return parse(text);
  } catch (const vt::Error&) {
    return python_json_loads(text);
  }
}

}  // namespace vt::json
