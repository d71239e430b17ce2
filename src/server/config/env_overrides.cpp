/*
 * Carries values from environment variables into a configuration record, driven by one constant
 * table. Each row ties a variable to a section, a key and a conversion; reading a row looks up the
 * variable and converts its text, and applying walks the rows in order and stores what was found.
 * Reading is separate from storing, so the Python record code can run the same table over its own
 * mappings.
 */
#include <array>

#include "common/ascii_text.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/config/number_text.hpp"
#include "server/config/server_config.hpp"

namespace vt::server_config {
namespace {

enum class Conversion { Text, Int, Float, Bool };

struct Override {
  const char* variable;
  const char* section;
  const char* key;
  Conversion conversion;
};

// A row's position is both its number for callers and its turn when applied. The array size must
// match the rows: too few would leave entries holding null pointers.
constexpr std::array<Override, 13> kOverrides{{
    {"ANPR_HOST", "server", "host", Conversion::Text},
    {"ANPR_PORT", "server", "port", Conversion::Int},
    {"ANPR_THREADS", "server", "threads", Conversion::Int},
    {"ANPR_DETECTOR_VERSION", "models", "detector_version", Conversion::Text},
    {"ANPR_DETECTOR", "models", "detector_model", Conversion::Text},
    {"ANPR_OCR_VERSION", "models", "ocr_version", Conversion::Text},
    {"ANPR_OCR", "models", "ocr_model", Conversion::Text},
    {"ANPR_REGION", "models", "region", Conversion::Text},
    {"ANPR_BACKEND", "models", "backend", Conversion::Text},
    {"ANPR_CONFIDENCE", "models", "confidence", Conversion::Float},
    {"ANPR_MMC_ENABLED", "mmc", "enabled", Conversion::Bool},
    {"ANPR_MMC_BACKEND", "mmc", "backend", Conversion::Text},
    {"ANPR_MMC_SECRET", "mmc", "api_secret", Conversion::Text},
}};

Json convert(const Override& row, const std::string& text) {
  switch (row.conversion) {
    case Conversion::Int: {
      auto value = parse_python_int(text);
      if (!value) vt::raise(ErrorKind::Value, "invalid literal for int() with base 10: " + vt::py_repr_text(text));
      return *value;
    }
    case Conversion::Float: {
      auto value = parse_python_float(text);
      if (!value) vt::raise(ErrorKind::Value, "could not convert string to float: " + vt::py_repr_text(text));
      return *value;
    }
    case Conversion::Bool: {
      // Only ASCII letters lower-case to the accepted words, so an ASCII fold is exact.
      const std::string lower = vt::ascii_lower(text);
      // Any other text is false and not an error: "on" and "yes " with a trailing space both give
      // false.
      return lower == "1" || lower == "true" || lower == "yes";
    }
    case Conversion::Text:
    default:
      return text;
  }
}

}  // namespace

size_t env_override_count() { return kOverrides.size(); }

EnvTarget env_override_target(size_t row) {
  // at() throws std::out_of_range for a row that is not below env_override_count().
  const Override& entry = kOverrides.at(row);
  return {entry.variable, entry.section, entry.key};
}

std::optional<EnvOverride> read_env_override(size_t row) {
  const Override& entry = kOverrides.at(row);
  auto text = vt::env::get(entry.variable);
  if (!text) return std::nullopt;
  return EnvOverride{entry.section, entry.key, convert(entry, *text)};
}

void apply_env_overrides(Json& config) {
  if (!config.is_object()) {
    vt::raise(ErrorKind::Type, std::string("'") + json::python_type_name(config) + "' object is not subscriptable");
  }
  // Rows take effect one at a time and nothing is undone: with ANPR_HOST set and ANPR_PORT=abc,
  // the host is already stored when the ValueError is raised.
  for (size_t row = 0; row < env_override_count(); ++row) {
    auto override_ = read_env_override(row);
    if (!override_) continue;
    // Looked up only once a variable is set and converted, so a record that lacks a section passes
    // while no variable aims at it.
    auto section = config.find(override_->section);
    if (section == config.end()) vt::raise(ErrorKind::Key, override_->section);
    if (!section->is_object()) {
      vt::raise(ErrorKind::Type,
                std::string("'") + json::python_type_name(*section) + "' object does not support item assignment");
    }
    (*section)[override_->key] = std::move(override_->value);
  }
}

}  // namespace vt::server_config
