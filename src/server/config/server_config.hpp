#pragma once
// The server's settings record: built-in defaults, the YAML file merged key by key, and the
// ANPR_ environment overrides, in that order. Records are ordered JSON objects: key order is
// part of the file format.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace vt::server_config {

using Json = vt::json::Json;

// The per-user configuration folder (not created): a "vantrel" folder under APPDATA (or the
// home folder) on Windows, "~/.vantrel" elsewhere.
std::string get_config_dir();

// A new record holding every default; the two path defaults follow get_config_dir().
Json get_default_config();

// Merges `override_` into `base`: mappings on both sides merge recursively, anything else
// replaces the value (an existing key keeps its place, a new key is appended). Throws a
// TypeError before changing anything when `override_` is not a mapping.
void deep_merge(Json& base, const Json& override_);

// Applies the thirteen ANPR_ variables to `config`. A PORT, THREADS or CONFIDENCE value that
// does not convert raises ValueError; a section that is not a mapping raises TypeError.
void apply_env_overrides(Json& config);

// One row of the environment table whose variable is set: where its converted value goes.
struct EnvOverride {
  const char* section;
  const char* key;
  Json value;
};

// The number of rows of the environment table.
size_t env_override_count();

// Row `row` of the environment table: its variable and where its value goes.
struct EnvTarget {
  const char* variable;
  const char* section;
  const char* key;
};
EnvTarget env_override_target(size_t row);

// Row `row` (in table order) when its variable is set, its value converted; raises ValueError
// when the value does not convert.
std::optional<EnvOverride> read_env_override(size_t row);

// Defaults, then the file (default: server_config.yaml in the configuration folder) when it
// exists, then the environment. A file that cannot be read, parsed or merged prints
// "Warning: Could not load <path>: <error>" on stdout and leaves the defaults standing.
Json load_config(const std::optional<std::string>& config_path = std::nullopt);

// The YAML document of the file at `path`, read as load_config reads it: an OSError when it
// cannot be read, a ValueError when it is no UTF-8 or no YAML.
Json read_config_document(const std::string& path);

// Merges a document read from a file into `config`, as load_config does: an empty document
// (null, {}, [] or any other false value) adds nothing; one that is not a mapping raises TypeError.
void merge_config_document(Json& config, const Json& document);

// Merges the file at `path` into `config` as load_config does: nothing when it does not exist;
// when it cannot be read, parsed or merged, the "Warning: Could not load" line and nothing merged.
// Returns the document merged (null when none was).
Json merge_file_as_loaded(Json& config, const std::string& path);

// Writes `config` as block-style YAML and returns the path written. The file is replaced
// atomically and created readable by its owner only, since it can hold the service secret; an
// existing file keeps its owner and group and is never made more readable, and a symbolic link
// stays in place with its target written (vt::update_file).
std::string save_config(const Json& config, const std::optional<std::string>& config_path = std::nullopt);

// Writes the vehicle-attribute back end into a configuration file (default: server_config.yaml
// in the configuration folder) and returns the path written. The file receives what it held,
// over the defaults, with mmc.backend = `backend` and mmc.enabled = true: no value that came only
// from an ANPR_ environment variable and no change a running server keeps in memory. A file
// that exists but cannot be read or parsed raises and is left as it was, so its settings are
// never replaced by the defaults. The write is atomic and private (as save_config).
// Used by the server's back-end switch and by `vt-anpr mmc-backend`.
std::string write_mmc_backend(const std::string& backend, const std::optional<std::string>& config_path = std::nullopt);

// Writes the defaults to server_config.yaml in the configuration folder unless that file
// exists; returns its path either way.
std::string save_default_config();

// The default file path: server_config.yaml inside get_config_dir().
std::string default_config_path();

}  // namespace vt::server_config
