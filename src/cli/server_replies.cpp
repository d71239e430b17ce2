#include "cli/server_replies.hpp"

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"

namespace vt::cli {
namespace {

const char* json_type_name(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null: return "NoneType";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::string: return "str";
    case json::Json::value_t::array: return "list";
    case json::Json::value_t::object: return "dict";
    case json::Json::value_t::number_float: return "float";
    default: return "int";
  }
}

}  // namespace

const json::Json& reply_object(const json::Json& reply) {
  if (!reply.is_object()) raise(ErrorKind::Type, std::string("reply is not a JSON object but ") + json_type_name(reply));
  return reply;
}

std::string member_text(const json::Json& object, const char* key, std::string_view fallback) {
  auto found = object.find(key);
  return found == object.end() ? std::string(fallback) : py_str(*found);
}

bool member_truthy(const json::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && json::py_truthy(*found);
}

double number_value(const json::Json& value, const char* key) {
  if (value.is_number() && !json::is_big_integer(value)) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (json::is_big_integer(value)) return std::stod(json::big_integer_digits(value));
  raise(ErrorKind::Type, std::string("'") + key + "' is not a number but " + json_type_name(value));
}

std::string uptime_text(const json::Json& seconds) {
  const double u = number_value(seconds, "uptime");
  if (u < 60) return fixed(u, 0) + "s";
  if (u < 3600) return fixed(u / 60, 0) + "m";
  return fixed(u / 3600, 1) + "h";
}

std::string memory_text(const json::Json& health_check) {
  auto found = health_check.find("memory_mb");
  if (found == health_check.end() || !json::py_truthy(*found)) return "";
  return fixed(number_value(*found, "memory_mb"), 0) + " MB";
}

}  // namespace vt::cli
