#pragma once
// The configuration that a server of the daemon starts on, checked before anything is started or
// stopped (configuration module: _check_start_config), and whether the new server could listen
// on its port.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::daemon {

struct CheckedStart {
  pybind11::object config;  // the record (a dict); None when there is a problem
  std::string host_origin;  // where server.host and server.port came from, as a message names them
  std::string port_origin;
  std::optional<std::string> problem;  // the line that says what is wrong (without "Error: ")

  pybind11::object host() const;
  pybind11::object port() const;
};

// How a check reads the configuration file.
enum class ConfigFile {
  // It must read: for a restart or an upgrade, which must not put a server on other settings in
  // the place of the one that runs.
  Required,
  // As load_config reads it: a file that does not read leaves the built-in settings, after the
  // loader's warning. For a start, and for what finds the server of the default configuration.
  AsLoaded,
};

// What a check judges.
enum class CheckScope {
  Address,  // the file, server.host and server.port: for what finds a server
  Start,    // every value that the start reads
  // Those, and the model settings as the detector and reader factories take them: for a restart
  // or an upgrade, whose new server takes the place of one that recognises. A start goes on
  // without models, which can then be mended over the API.
  Replacement,
};

// The configuration from `config_path` (None: the default file), read as `file` says, with the
// given host, port and threads (None: not given), the values of `scope` checked. A relative
// database path is judged from `working_dir`, the folder the new server starts in (the current
// one when unset).
CheckedStart check_start(pybind11::handle config_path, pybind11::handle host, pybind11::handle port,
                         pybind11::handle threads, ConfigFile file, CheckScope scope,
                         const std::optional<std::string>& working_dir = std::nullopt);

// The address of the default configuration, which status, stop and upgrade act on.
CheckedStart configured_address(ConfigFile file = ConfigFile::AsLoaded);

// The configuration file that the running server `pid` was launched with, as text; None when
// its command line names none.
pybind11::object launch_config_path(long pid);

// The value when it is given in the truth sense (a start's options: None, 0 and "" are not
// given), else None.
pybind11::object given(pybind11::handle value);

// int(value) when it fits a long, nothing when it lies beyond.
std::optional<long> whole_long(pybind11::handle value);

// "is out of range (1 to 65535)" for a port outside that range, nothing for one inside.
std::optional<std::string> port_out_of_range(pybind11::handle port);

// What keeps a server from listening on `port` of `host`, as the rest of a sentence that begins
// with "port <port>": "is out of range (1 to 65535)", "is already in use (PID 42)" or "cannot be
// opened on <host>: <why>". Nothing when it could listen there, or when the process holding the
// port is `replaced` (or one of its session), which is stopped before the new server starts.
struct PortProblem {
  std::string text;
  bool about_host;  // the host cannot be listened on, whatever the port
};
std::optional<PortProblem> port_problem(const std::string& host, pybind11::handle port,
                                        std::optional<long> replaced = std::nullopt);

// The line for a new server of `checked` that could not listen (naming where the host or the port
// came from), nothing when it could.
std::optional<std::string> listen_problem(const CheckedStart& checked, std::optional<long> replaced);

}  // namespace vt::daemon
