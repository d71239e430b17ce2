// vantrel_anpr.vantrel_anpr_server_config: the server's settings record, its YAML file and the
// configuration folder.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "common/py_json.hpp"
#include "server/config/py_records.hpp"
#include "server/config/server_config.hpp"
#include "server/config/start_check.hpp"

namespace py = pybind11;
namespace cfg = vt::server_config;

namespace {

// The C++ side handles paths as text; callers in Python get a pathlib.Path. The import costs
// little after the first call, since Python caches modules.
py::object as_path(const std::string& text) { return py::module_::import("pathlib").attr("Path")(text); }

}  // namespace

// The functions below that touch files work in three steps: turn the Python arguments into C++
// values, do the work without the GIL, then build the Python result with the GIL held again.
// Moving a conversion into the unlocked step would touch Python objects without the lock.
PYBIND11_MODULE(vantrel_anpr_server_config, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  m.doc() = "Server configuration: defaults, YAML file, ANPR_ environment overrides.";

  m.def("get_config_dir", [] { return as_path(cfg::get_config_dir()); });
  // The record is converted at each call, so a caller may change the result without changing the
  // defaults that the next caller gets.
  m.def("get_default_config", [] { return vt::json::to_python(cfg::get_default_config()); });
  // File work runs without the GIL: the save flushes the file to disk, which can take a while.
  m.def(
      "load_config",
      [](const py::object& config_path) {
        // The path is read from the Python object first, because the lambda below runs without the
        // GIL and may use C++ values only.
        auto path = vt::py_args::optional_fspath(config_path);
        // load_config returns a C++ record, and to_python runs after the lock is back.
        return vt::json::to_python(vt::without_gil([&] { return cfg::load_config(path); }));
      },
      py::arg("config_path") = py::none());
  m.def(
      "save_config",
      [](const py::object& config, const py::object& config_path) -> py::object {
        // The settings are copied into a C++ record before the GIL is released, so a change that
        // another thread makes to the caller's dict during the save doesn't reach the file.
        auto record = vt::json::from_python(config);
        auto path = vt::py_args::optional_fspath(config_path);
        const std::string written = vt::without_gil([&] { return cfg::save_config(record, path); });
        // A caller that named a file gets the same object back: "a.yaml" returns as the text
        // "a.yaml", not as a Path. With None, the result is a Path to the file that was written.
        return config_path.is_none() ? as_path(written) : config_path;
      },
      py::arg("config"), py::arg("config_path") = py::none());
  m.def(
      "_write_mmc_backend",
      [](const std::string& backend, const py::object& config_path) {
        // backend is already a C++ string here, since pybind11 refuses None or a number with a
        // TypeError before the body runs. Only the path still needs converting.
        auto path = vt::py_args::optional_fspath(config_path);
        return as_path(vt::without_gil([&] { return cfg::write_mmc_backend(backend, path); }));
      },
      py::arg("backend"), py::arg("config_path") = py::none(),
      "Writes mmc.backend (and mmc.enabled = True) into the configuration file, keeping what the file "
      "holds and adding no environment override; an unreadable file raises and stays as it was.");
  m.def(
      "_check_start_config",
      [](const py::object& config_path, const py::object& host, const py::object& port, const py::object& threads,
         bool address_only, bool file_required, const py::object& working_dir, bool models) {
        // Both paths are converted up front. They stay separate values: the first names the
        // configuration file, the second the folder in which the start is judged.
        auto path = vt::py_args::optional_fspath(config_path);
        auto folder = vt::py_args::optional_fspath(working_dir);
        std::vector<cfg::GivenValue> given;
        // Each row pairs a settings key with the argument and the option name that goes with it.
        // The arguments are held by pointer, so building the rows copies no Python object. With
        // port=8080 and the other two None, given ends up with the single entry "port", 8080,
        // "--port".
        for (auto [key, value, name] : {std::tuple{"host", &host, "--host"}, std::tuple{"port", &port, "--port"},
                                        std::tuple{"threads", &threads, "--threads"}}) {
          // None alone means not given. A 0 or an empty text is passed on as a value, so that the
          // check sees it.
          if (!value->is_none()) given.push_back({key, vt::json::from_python(*value), name});
        }
        // The order of the tests matters: address_only wins over models, so a call with both set
        // uses the Address scope. With neither set, the scope is Everything.
        const auto scope = address_only ? cfg::StartScope::Address
                           : models     ? cfg::StartScope::Replacement
                                        : cfg::StartScope::Everything;
        // The flag chooses how the file is treated and is independent of the scope above, so the
        // two can be combined freely.
        const auto file = file_required ? cfg::FileUse::Required : cfg::FileUse::AsLoaded;
        // The lambda reads path, given and folder by reference; these hold C++ values by now, and
        // they outlive the call because it finishes before this function goes on.
        auto checked = vt::without_gil([&] { return cfg::check_start_config(path, given, scope, file, folder); });
        // Built after the unlocked step, since creating a dict needs the GIL.
        py::dict origins;
        // An origin may name a file whose name is no UTF-8.
        origins["host"] = vt::py_args::fsdecode(checked.host_origin);
        // The port has its own origin because it can come from a different place than the host,
        // for example the host from the file and the port from --port.
        origins["port"] = vt::py_args::fsdecode(checked.port_origin);
        // The configuration is the one that check_start_config returned, so a caller can start
        // from it without loading the file again.
        return py::make_tuple(vt::json::to_python(checked.config), origins);
      },
      py::arg("config_path") = py::none(), py::arg("host") = py::none(), py::arg("port") = py::none(),
      py::arg("threads") = py::none(), py::arg("address_only") = false, py::arg("file_required") = true,
      py::kw_only(), py::arg("working_dir") = py::none(), py::arg("models") = false,
      "The configuration a server would start on (the file, default: server_config.yaml of the "
      "configuration folder; the ANPR_ variables; the given host, port and threads), with every value "
      "that the start reads checked; address_only checks the file and server.host and server.port "
      "alone. With file_required false the file is read as load_config reads it (a file that does not "
      "read leaves the built-in settings, after load_config's warning). working_dir is the folder the "
      "server would start in, from which a relative database path is judged (default: the current "
      "one). models also judges the models section as the detector and reader factories take it "
      "(model names listed for the generation the loader takes, a numeric confidence, a text region "
      "and back end), "
      "fetching and loading nothing: a restart's or an upgrade's check. Returns (config, origins), "
      "origins naming where server.host and server.port came from; raises ValueError with one line "
      "naming the file, variable or option, the key and what is wrong.");
  // Takes no path and returns the one that was written, as a Path.
  m.def("save_default_config", [] { return as_path(vt::without_gil(cfg::save_default_config)); });
  // Nothing is returned, so the merge shows in the base object itself; a caller that needs the old
  // base must copy it first. It works on Python objects directly and therefore keeps the GIL.
  m.def(
      "_deep_merge",
      [](const py::object& base, const py::object& override_) { cfg::deep_merge_records(base, override_); },
      py::arg("base"), py::arg("override"));
  // As with the merge, the caller's record is changed in place and None is returned.
  m.def(
      "_apply_env_overrides", [](const py::object& config) { cfg::apply_env_overrides_to_record(config); },
      py::arg("config"));
}
