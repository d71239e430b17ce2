#include "server/config/value_names.hpp"

namespace vt::server_config {

const char* python_type_name(const vt::json::Json& value) {
  switch (value.type()) {
    case vt::json::Json::value_t::object: return "dict";
    case vt::json::Json::value_t::array: return "list";
    case vt::json::Json::value_t::string: return "str";
    case vt::json::Json::value_t::boolean: return "bool";
    case vt::json::Json::value_t::number_integer:
    case vt::json::Json::value_t::number_unsigned: return "int";
    case vt::json::Json::value_t::number_float: return "float";
    case vt::json::Json::value_t::null: return "NoneType";
    default: return "object";
  }
}

}  // namespace vt::server_config
