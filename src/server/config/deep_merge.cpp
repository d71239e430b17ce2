/*
 * Merges one JSON mapping into another in place, recursing where both sides hold mappings and
 * otherwise storing the override's value whole.
 */
#include "common/errors.hpp"
#include "common/object_index.hpp"
#include "common/py_values.hpp"
#include "server/config/server_config.hpp"

namespace vt::server_config {

void deep_merge(Json& base, const Json& override_) {
  if (!override_.is_object()) {
    vt::raise(ErrorKind::Type,
              std::string("cannot merge a value of type '") + json::python_type_name(override_) +
                  "' into the configuration: a mapping is required");
  }
  if (!base.is_object()) {
    vt::raise(ErrorKind::Type,
              std::string("cannot merge into a value of type '") + json::python_type_name(base) + "'");
  }
  json::ObjectIndex index(base);
  for (const auto& [key, value] : override_.items()) {
    Json* current = index.find(key);
    // With {a: {x: 1, y: 2}} as base, an override {a: {x: 5}} changes x and keeps y, while {a:
    // null} drops the whole inner mapping.
    if (current && current->is_object() && value.is_object()) {
      deep_merge(*current, value);
    } else {
      index[key] = value;
    }
  }
}

}  // namespace vt::server_config
