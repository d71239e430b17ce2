#include "common/atomic_file.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/os_files.hpp"
#include "common/path_text.hpp"
#include "common/py_values.hpp"
#include "common/utf8_check.hpp"
#include "common/yaml_text.hpp"
#include "server/config/file_io.hpp"
#include "server/config/server_config.hpp"

namespace vt::server_config {

using vt::yaml::dump_yaml;
using vt::yaml::parse_yaml;

Json read_config_document(const std::string& path) {
  std::string data = read_file(path);
  check_utf8(data);
  return parse_yaml(data);
}

void merge_config_document(Json& config, const Json& document) {
  if (!json::py_truthy(document)) return;
  deep_merge(config, document);
}

Json merge_file_as_loaded(Json& config, const std::string& path) {
  if (!path_exists(path)) return Json();
  try {
    Json document = read_config_document(path);
    merge_config_document(config, document);
    return document;
  } catch (...) {
    vt::rethrow_if_interrupt();
    vt::console::write_stdout("Warning: Could not load " + path + ": " + vt::describe(std::current_exception()) +
                              "\n");
  }
  return Json();
}

Json load_config(const std::optional<std::string>& config_path) {
  Json config = get_default_config();
  merge_file_as_loaded(config, config_path.value_or(default_config_path()));
  apply_env_overrides(config);
  return config;
}

std::string save_config(const Json& config, const std::optional<std::string>& config_path) {
  const std::string path = config_path.value_or(default_config_path());
  const std::string text = dump_yaml(config);
  make_dirs(parent_path(path));
  // Private (the file may hold the vehicle-attribute secret): a new file is 0600, an existing one
  // keeps its owner and group and no more than its own and those permissions. A link stays and
  // its target is written. The old file stays whole on failure: it is replaced, or where it may
  // be written but not replaced, written in place only once the room of the new text is had.
  // What opening the path for writing would refuse is refused (vt::update_file).
  update_file(path, text, 0600);
  return path;
}

std::string write_mmc_backend(const std::string& backend, const std::optional<std::string>& config_path) {
  const std::string path = config_path.value_or(default_config_path());
  Json config = get_default_config();
  if (path_exists(path)) merge_config_document(config, read_config_document(path));
  Json& mmc = config["mmc"];
  if (!mmc.is_object()) mmc = get_default_config()["mmc"];
  mmc["backend"] = backend;
  mmc["enabled"] = true;
  return save_config(config, path);
}

std::string save_default_config() {
  make_dirs(get_config_dir());
  const std::string path = default_config_path();
  if (!path_exists(path)) save_config(get_default_config(), path);
  return path;
}

}  // namespace vt::server_config
