/*
 * Builds pip command lines for the running interpreter and lists installed distributions by
 * reading their metadata through Python.
 */
#include "common/py_installer.hpp"

#include <pybind11/pybind11.h>

#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::installer {

std::string python_executable() { return py_args::fspath(py::module_::import("sys").attr("executable")); }

std::vector<std::string> command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {python_executable(), "-m", "pip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<Distribution> distributions() {
  std::vector<Distribution> found;
  for (py::handle dist : py::module_::import("importlib.metadata").attr("distributions")()) {
    py::object metadata = dist.attr("metadata");
    py::object name = metadata.attr("get")("Name");
    // A distribution without a name is skipped, while one without a version stays in the list with
    // an empty string. Nothing removes duplicates, so a name can appear twice.
    if (name.is_none()) continue;
    py::object version = metadata.attr("get")("Version");
    found.push_back({py_args::text(name), version.is_none() ? std::string() : py_args::text(version)});
  }
  return found;
}

}  // namespace vt::installer
