/*
 * Turns a configuration value into the words that close a refusal, as in "must be a whole number
 * from 1 to 65535, not a list", choosing the form by the value's JSON type.
 */
#include "server/config/value_names.hpp"

#include "common/py_text.hpp"

namespace vt::server_config {

std::string shown_value(const vt::json::Json& value) {
  switch (value.type()) {
    case vt::json::Json::value_t::null: return "empty";
    case vt::json::Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case vt::json::Json::value_t::string: return vt::py_repr_text(value.get_ref<const std::string&>());
    case vt::json::Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case vt::json::Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case vt::json::Json::value_t::number_float: return vt::json::float_repr(value.get<double>());
    case vt::json::Json::value_t::array: return "a list";
    case vt::json::Json::value_t::object: return "a mapping";
    // Big integers have none of the types above, so they are recognised here and shown by their
    // digits.
    default: return vt::json::is_big_integer(value) ? vt::json::big_integer_digits(value) : "a value";
  }
}

}  // namespace vt::server_config
