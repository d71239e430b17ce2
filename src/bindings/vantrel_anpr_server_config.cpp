// vantrel_anpr.vantrel_anpr_server_config: the server's settings record, its YAML file and the
// configuration folder.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_errors.hpp"
#include "common/py_json.hpp"
#include "server/config/server_config.hpp"

namespace py = pybind11;
namespace cfg = vt::server_config;

namespace {

py::object as_path(const std::string& text) { return py::module_::import("pathlib").attr("Path")(text); }

std::optional<std::string> path_argument(const py::object& path) {
  if (path.is_none()) return std::nullopt;
  return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

// The operations that change a record in place write the result back into the caller's dict.
void replace_contents(py::dict target, const vt::json::Json& value) {
  py::object fresh = vt::json::to_python(value);
  target.clear();
  target.attr("update")(fresh);
}

}  // namespace

PYBIND11_MODULE(vantrel_anpr_server_config, m) {
  vt::register_error_translator();
  m.doc() = "Server configuration: defaults, YAML file, ANPR_ environment overrides.";

  m.def("get_config_dir", [] { return as_path(cfg::get_config_dir()); });
  m.def("get_default_config", [] { return vt::json::to_python(cfg::get_default_config()); });
  m.def(
      "load_config",
      [](const py::object& config_path) { return vt::json::to_python(cfg::load_config(path_argument(config_path))); },
      py::arg("config_path") = py::none());
  m.def(
      "save_config",
      [](const py::object& config, const py::object& config_path) -> py::object {
        std::string written = cfg::save_config(vt::json::from_python(config), path_argument(config_path));
        return config_path.is_none() ? as_path(written) : config_path;
      },
      py::arg("config"), py::arg("config_path") = py::none());
  m.def("save_default_config", [] { return as_path(cfg::save_default_config()); });
  m.def(
      "_deep_merge",
      [](py::dict base, const py::object& override_) {
        vt::json::Json merged = vt::json::from_python(base);
        cfg::deep_merge(merged, vt::json::from_python(override_));
        replace_contents(base, merged);
      },
      py::arg("base"), py::arg("override"));
  m.def(
      "_apply_env_overrides",
      [](py::dict config) {
        vt::json::Json updated = vt::json::from_python(config);
        cfg::apply_env_overrides(updated);
        replace_contents(config, updated);
      },
      py::arg("config"));
}
