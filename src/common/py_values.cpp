/*
 * Answers two questions about a decoded JSON value, its truth and its Python type name, each by a
 * switch on the stored type. Signed and unsigned integers are stored apart but answer alike.
 */
#include "common/py_values.hpp"

#include <cstdint>

namespace vt::json {

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to zero and so is true, as in Python; -0.0 is false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

const char* python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::null: return "NoneType";
    // Binary values have no case above; is_big_integer picks out those that stand for a Python
    // int.
    default: return is_big_integer(value) ? "int" : "object";
  }
}

}  // namespace vt::json
