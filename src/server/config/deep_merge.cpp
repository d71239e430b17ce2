#include "common/errors.hpp"
#include "server/config/server_config.hpp"
#include "server/config/value_names.hpp"

namespace vt::server_config {

void deep_merge(Json& base, const Json& override_) {
  if (!override_.is_object()) {
    vt::raise(ErrorKind::Type,
              std::string("cannot merge a value of type '") + python_type_name(override_) +
                  "' into the configuration: a mapping is required");
  }
  if (!base.is_object()) {
    vt::raise(ErrorKind::Type,
              std::string("cannot merge into a value of type '") + python_type_name(base) + "'");
  }
  for (const auto& [key, value] : override_.items()) {
    auto it = base.find(key);
    if (it != base.end() && it->is_object() && value.is_object()) {
      deep_merge(*it, value);
    } else {
      base[key] = value;
    }
  }
}

}  // namespace vt::server_config
