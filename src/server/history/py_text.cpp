/*
 * Each function makes a Python str from UTF-8 text, calls the interpreter on it and converts the
 * result back.
 */
#include "server/history/py_text.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;

namespace vt::history {

std::vector<std::string> upper_texts(const std::vector<std::string>& texts) {
  // Held once for the whole list, not taken again per text.
  py::gil_scoped_acquire gil;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(py::str(text).attr("upper")().cast<std::string>());
  return out;
}

std::string upper_stripped(const std::string& text) {
  py::gil_scoped_acquire gil;
  return py::str(text).attr("upper")().attr("strip")().cast<std::string>();
}

std::string stripped(const std::string& text) {
  py::gil_scoped_acquire gil;
  return py::str(text).attr("strip")().cast<std::string>();
}

std::optional<vt::json::Json> python_json_loads(const std::string& text) {
  py::gil_scoped_acquire gil;
  try {
    // The str is built inside the try, so text that is not valid UTF-8 also gives nullopt, whereas
    // in the functions above it throws.
    return vt::json::from_python(py::module_::import("json").attr("loads")(py::str(text)));
  } catch (...) {
    vt::rethrow_if_interrupt();
    return std::nullopt;
  }
}

}  // namespace vt::history
