#pragma once
// Reading the vision-language model's reply: the JSON object inside the text, and the
// per-plate attribute record built from it.
#include <array>
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace vt::vehicle {

inline constexpr std::array<const char*, 7> kFields = {"make", "model", "color", "type",
                                                       "plate", "plate_nation", "vehicle_side"};

// The value parsed from the first "{" to the last "}". Throws Value "empty" or "no json", or
// the JSON reader's error.
json::Json extract_json(const std::optional<std::string>& text);

// The fourteen mmc_ keys in field order, with defaults for missing or unreadable values.
json::Json to_mmc(const json::Json& reply);

// to_mmc(extract_json(content)), or the defaults when the content is not a readable reply.
json::Json attributes_from_content(const json::Json& content);

}  // namespace vt::vehicle
