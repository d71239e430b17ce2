#include "cli/server_replies.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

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

// float() of an integer beyond 64 bits: the nearest double, or Python's OverflowError past the
// double range.
double big_integer_value(const json::Json& value) {
  const std::string digits = json::big_integer_digits(value);
  errno = 0;
  const double converted = std::strtod(digits.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(converted)) raise(ErrorKind::Overflow, "int too large to convert to float");
  return converted;
}

// digits / divisor as Python's true division of integers gives it: a double when the quotient
// fits, OverflowError when it does not.
double integer_quotient(const std::string& digits, long divisor) {
  const long double quotient = std::strtold(digits.c_str(), nullptr) / static_cast<long double>(divisor);
  if (!(std::fabs(quotient) <= static_cast<long double>(DBL_MAX)))
    raise(ErrorKind::Overflow, "integer division result too large for a float");
  return static_cast<double>(quotient);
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
  if (json::is_big_integer(value)) return big_integer_value(value);
  raise(ErrorKind::Type, std::string("'") + key + "' is not a number but " + json_type_name(value));
}

std::string uptime_text(const json::Json& seconds) {
  if (json::is_big_integer(seconds)) {
    // Beyond 64 bits a positive count of seconds is hours, divided exactly as Python divides
    // integers; a negative one is seconds, formatted as float() of it.
    const std::string digits = json::big_integer_digits(seconds);
    if (digits.front() != '-') return fixed(integer_quotient(digits, 3600), 1) + "h";
  }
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
