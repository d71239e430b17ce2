/*
 * Asks Python's os.fspath for the path, converts its bytes or str result to std::string, then
 * refuses text holding a NUL.
 */
#include "common/py_path.hpp"

#include "common/errors.hpp"

namespace py = pybind11;

namespace vt {

std::string path_from_python(py::handle value) {
  py::object path = py::module_::import("os").attr("fspath")(value);
  std::string text = PyBytes_Check(path.ptr()) ? path.cast<py::bytes>().cast<std::string>() : path.cast<std::string>();
  if (text.find('\0') != std::string::npos) raise(ErrorKind::Value, "embedded null byte");
  return text;
}

}  // namespace vt
