/*
 * Turns the model's free text into a flat record with a fixed set of keys. The text is cut to its
 * outermost braces and parsed, then every field becomes one line of text and a rounded confidence.
 * Text that cannot be read yields the same keys with defaults.
 */
#include "vehicle/local_reply.hpp"

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_text.hpp"

namespace vt::vehicle {

using json::Json;

Json extract_json(const std::optional<std::string>& text) {
  if (!text || text->empty()) raise(ErrorKind::Value, "empty");
  auto a = text->find('{');
  auto b = text->rfind('}');
  if (a == std::string::npos || b == std::string::npos || b <= a) raise(ErrorKind::Value, "no json");
  return json::parse(text->substr(a, b - a + 1));
}

Json to_mmc(const Json& reply) {
  static const Json empty = Json::object();
  const Json& d = reply.is_object() ? reply : empty;
  Json out = Json::object();
  for (const char* field : kFields) {
    std::string key = field;
    auto it = d.find(key);
    std::string text;
    if (it == d.end()) {
      text = key == "plate" ? "" : "unknown";
    } else {
      // Defaults are for absent keys only: a null that is present becomes "None".
      text = py_str(*it);
    }
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    out["mmc_" + key] = py_strip(text);

    auto conf = d.find(key + "_conf");
    double value = 0.0;
    // The text "0.876" ends as 0.88, while "high" is no number and ends as 0.0.
    if (conf != d.end()) value = py_float(*conf).value_or(0.0);
    out["mmc_" + key + "_conf"] = py_round(value, 2);
  }
  return out;
}

Json attributes_from_content(const Json& content) {
  try {
    if (!content.is_string()) raise(ErrorKind::Value, "empty");
    return to_mmc(extract_json(content.get<std::string>()));
  } catch (const vt::Error&) {
    return to_mmc(Json::object());
  }
}

}  // namespace vt::vehicle
