/*
 * Copies the configuration and walks the copy recursively, overwriting values by the name of their
 * key.
 */
#include "server/api/masked_config.hpp"

#include "common/ascii_text.hpp"

namespace vt::api {
namespace {

using vt::json::Json;

constexpr const char* kSecretWords[] = {"key", "secret", "token", "password", "signature"};

bool names_secret(const std::string& key) {
  const std::string lower = vt::ascii_lower(key);
  for (const char* word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void mask(Json& value) {
  if (value.is_object()) {
    for (auto& [key, item] : value.items()) {
      // A match replaces the whole value, even an object or list, without looking inside;
      // "API_Keys" matches through "key".
      if (names_secret(key))
        item = "***";
      else
        mask(item);
    }
  } else if (value.is_array()) {
    for (Json& item : value) mask(item);
  }
}

}  // namespace

Json masked_config(const Json& config) {
  Json copy = config;
  mask(copy);
  return copy;
}

}  // namespace vt::api
