#pragma once
// The configuration that a server starts on, read and checked the way the start uses it: a start
// refuses what it could not serve on, and a restart or an upgrade refuses it before it stops the
// server that runs. What is wrong is told in one line that names the file (or the variable or
// option), the key and the value.
#include <optional>
#include <string>
#include <vector>

#include "server/config/server_config.hpp"

namespace vt::server_config {

// A value that the start takes in place of the configuration's own (the command line's --host,
// --port and --threads), with the name by which a message points at it.
struct GivenValue {
  std::string key;  // in the server section: "host", "port" or "threads"
  Json value;
  std::string name;  // "--port"
};

// How much of the configuration the caller uses.
enum class StartScope {
  Address,     // the file, server.host and server.port (and their ANPR_ variables)
  Everything,  // every value that the start reads
  // Every value that the start reads, and the models section as the detector and reader
  // factories take it: for a restart or an upgrade, whose new server takes the place of one that
  // recognises. A start goes on without models (they can be mended over the API), so it does not
  // judge them.
  Replacement,
};

// How the file is read.
enum class FileUse {
  // It must read: a named file must exist, and the default file must read when it exists. For a
  // restart or an upgrade, which must not put a server on other settings in the place of one
  // that runs.
  Required,
  // As load_config reads it: a file missing, or one that cannot be read, parsed or merged (after
  // its warning line), leaves the built-in settings standing. For a start, as for every reader
  // of the configuration.
  AsLoaded,
};

struct StartConfig {
  Json config;  // built-in defaults, the file, the ANPR_ variables, the given values
  // Where server.host and server.port came from, as a message names them.
  std::string host_origin;
  std::string port_origin;
};

// The configuration from the file at `path` (none: server_config.yaml of the configuration
// folder), read as `file` says, the ANPR_ variables and the given values, applied in the order of
// the start, with the values of `scope` checked as the start uses them (the models section, in the
// replacement scope, as the factories take it, without fetching or loading a model). Throws
// vt::Error(Value) whose text is the line that says what is wrong:
//   "Could not load <path>: <why>" for a file that must read and cannot be read, parsed or merged;
//   "ANPR_PORT: <why>" for a variable whose value does not convert;
//   "<origin>: must be <what the start needs>, not <the value>" for a value that the start cannot
//   use, the origin being "<path>: <section>.<key>", the variable, the option, or
//   "<section>.<key> (built-in default)";
//   "<origin>: cannot open the database '<path>': <why>" for a history database that the start
//   could neither open nor create, or whose header or schema does not read.
// A relative database path is judged from `working_dir`, the folder the server starts in (the
// current one when unset).
StartConfig check_start_config(const std::optional<std::string>& path, const std::vector<GivenValue>& given,
                               StartScope scope, FileUse file,
                               const std::optional<std::string>& working_dir = std::nullopt);

}  // namespace vt::server_config
