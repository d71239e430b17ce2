#include "server/config/start_check.hpp"

#include <climits>
#include <cmath>
#include <map>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/os_files.hpp"
#include "common/path_text.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/config/history_file.hpp"
#include "server/config/model_settings.hpp"
#include "server/config/number_text.hpp"
#include "server/config/value_names.hpp"

namespace vt::server_config {
namespace {

constexpr std::int64_t kMaxPort = 65535;
// The worker pool takes its size as a C int.
constexpr std::int64_t kMaxThreads = INT_MAX;

[[noreturn]] void refuse(const std::string& line) { vt::raise(ErrorKind::Value, line); }

// Where each value of the configuration came from, as a message names it.
class Origins {
 public:
  Origins(std::optional<std::string> path, Json document) : path_(std::move(path)), document_(std::move(document)) {}

  void give(const std::string& section, const std::string& key, std::string name) {
    given_[section + "." + key] = std::move(name);
  }

  std::string of(const std::string& section, const std::string& key = "") const {
    const std::string dotted = key.empty() ? section : section + "." + key;
    if (auto it = given_.find(dotted); it != given_.end()) return it->second;
    if (path_ && in_file(section, key)) return *path_ + ": " + dotted;
    return dotted + " (built-in default)";
  }

 private:
  bool in_file(const std::string& section, const std::string& key) const {
    if (!document_.is_object() || !document_.contains(section)) return false;
    const Json& part = document_.at(section);
    return key.empty() || (part.is_object() && part.contains(key));
  }

  std::optional<std::string> path_;
  Json document_;
  std::map<std::string, std::string> given_;
};

// The value of `key` in `section`, or null when the section lacks it (the start's own default
// then applies).
const Json& member(const Json& section, const char* key) {
  static const Json kAbsent;
  auto it = section.find(key);
  return it == section.end() ? kAbsent : *it;
}

void need(bool ok, const std::string& origin, const std::string& requirement, const Json& value) {
  if (!ok) refuse(origin + ": must be " + requirement + ", not " + shown_value(value));
}

bool whole_in(const Json& value, std::int64_t low, std::int64_t high) {
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    return (low <= 0 || number >= static_cast<std::uint64_t>(low)) && number <= static_cast<std::uint64_t>(high);
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    return low <= number && number <= high;
  }
  return false;  // true/false, text and numbers with a fraction are no whole numbers here
}

// Where the start takes a whole number as Python's int does, true and false are 1 and 0.
Json bool_as_int(const Json& value) {
  return value.is_boolean() ? Json(value.get<bool>() ? 1 : 0) : value;
}

// The value as the start converts a number: a float() of a number (true and false included); of a
// text too with `text`, as float("5") reads it.
std::optional<double> number_value(const Json& value, bool text = false) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (vt::json::is_big_integer(value)) return vt::parse_c_double(vt::json::big_integer_digits(value));
  if (text && value.is_string()) return parse_python_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool positive_number(const Json& value) {
  auto number = number_value(value);
  return number && std::isfinite(*number) && *number > 0;
}

// The health monitor's settings as it takes them: none keeps the setting's meaning for none (no
// periodic check; the default count of failures), anything else is what float() makes of it.
std::optional<double> health_number(const Json& value) { return number_value(value, true); }

// The interval: none, or a number of seconds above 0.
bool usable_interval(const Json& value) {
  if (value.is_null()) return true;
  auto seconds = health_number(value);
  return seconds && *seconds > 0;
}

// The count of failed checks in a row that starts a reload: none, or any number.
bool usable_failure_count(const Json& value) { return value.is_null() || health_number(value).has_value(); }

void need_mapping(const Json& config, const Origins& origins, const char* section) {
  auto it = config.find(section);
  if (it != config.end()) need(it->is_object(), origins.of(section), "a mapping", *it);
}

// Applies the ANPR_ variables as load_config does; in the address scope only those of
// server.host and server.port.
void apply_variables(Json& config, Origins& origins, StartScope scope) {
  for (size_t row = 0; row < env_override_count(); ++row) {
    const EnvTarget target = env_override_target(row);
    const std::string section = target.section, key = target.key;
    if (scope == StartScope::Address && !(section == "server" && (key == "host" || key == "port"))) continue;
    std::optional<EnvOverride> override_;
    try {
      override_ = read_env_override(row);
    } catch (const vt::Error& e) {
      refuse(std::string(target.variable) + ": " + e.what());
    }
    if (!override_) continue;
    need_mapping(config, origins, target.section);
    config[section][key] = std::move(override_->value);
    origins.give(section, key, target.variable);
  }
}

// server.host and server.port: the launcher and the HTTP server take the host as text and the
// port as a whole number, which the listening socket takes from 1 to 65535.
void check_address(const Json& server, const Origins& origins) {
  const Json& host = member(server, "host");
  need(host.is_string(), origins.of("server", "host"), "text (a host name or address)", host);
  const Json& port = member(server, "port");
  need(whole_in(port, 1, kMaxPort), origins.of("server", "port"),
       "a whole number from 1 to " + std::to_string(kMaxPort), port);
}

// What else the start reads: the worker-pool size and body limit (create_app), the history
// database (start-up, in `working_dir` when set), the health monitor's settings. The model
// settings do not keep a server from starting (init_models logs their failure).
void check_the_rest(const Json& config, const Origins& origins, const std::optional<std::string>& working_dir) {
  const Json& server = config.at("server");
  if (server.contains("threads")) {
    const Json& threads = member(server, "threads");
    need(whole_in(bool_as_int(threads), 1, kMaxThreads), origins.of("server", "threads"),
         "a whole number from 1 to " + std::to_string(kMaxThreads), threads);
  }
  if (server.contains("max_body_mb")) {
    const Json& limit = member(server, "max_body_mb");
    need(positive_number(limit), origins.of("server", "max_body_mb"), "a positive number", limit);
  }

  const Json& storage = config.at("storage");
  if (storage.contains("database")) {
    const Json& database = member(storage, "database");
    const std::string origin = origins.of("storage", "database");
    need(database.is_string(), origin, "text (a file path)", database);
    const std::string& path = database.get_ref<const std::string&>();
    if (auto fault = history_file_fault(working_dir ? vt::join_path(*working_dir, path) : path))
      refuse(origin + ": cannot open the database " + vt::py_repr_text(path) + ": " + *fault);
  }

  const Json& health = config.at("health");
  if (vt::json::py_truthy(health.contains("enabled") ? member(health, "enabled") : Json(true))) {
    if (health.contains("interval")) {
      const Json& interval = member(health, "interval");
      need(usable_interval(interval), origins.of("health", "interval"), "a positive number of seconds", interval);
    }
    if (health.contains("max_failures")) {
      const Json& failures = member(health, "max_failures");
      need(usable_failure_count(failures), origins.of("health", "max_failures"), "a number", failures);
    }
  }
}

// The models section as the detector and reader factories take it (model_settings.hpp).
void check_models(const Json& models, const Origins& origins) {
  if (auto fault = model_settings_fault(models)) {
    need(false, origins.of("models", fault->key), fault->requirement, member(models, fault->key.c_str()));
  }
}

}  // namespace

StartConfig check_start_config(const std::optional<std::string>& path, const std::vector<GivenValue>& given,
                               StartScope scope, FileUse use, const std::optional<std::string>& working_dir) {
  const std::string file = path.value_or(default_config_path());
  Json config = get_default_config();
  Json document;
  if (use == FileUse::AsLoaded) {
    document = merge_file_as_loaded(config, file);
  } else if (path || path_exists(file)) {
    // The default file may be missing (the defaults then stand); a file that was named must exist.
    try {
      document = read_config_document(file);
      merge_config_document(config, document);
    } catch (...) {
      vt::rethrow_if_interrupt();
      refuse("Could not load " + file + ": " + vt::describe(std::current_exception()));
    }
  }
  Origins origins(file, document);
  need_mapping(config, origins, "server");
  if (scope != StartScope::Address) {
    for (const char* section : {"storage", "models", "health"}) need_mapping(config, origins, section);
  }
  apply_variables(config, origins, scope);
  for (const GivenValue& value : given) {
    config["server"][value.key] = value.value;
    origins.give("server", value.key, value.name);
  }
  check_address(config.at("server"), origins);
  if (scope != StartScope::Address) check_the_rest(config, origins, working_dir);
  if (scope == StartScope::Replacement) check_models(config.at("models"), origins);
  return {std::move(config), origins.of("server", "host"), origins.of("server", "port")};
}

}  // namespace vt::server_config
