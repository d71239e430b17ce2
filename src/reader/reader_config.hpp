#pragma once
// ReaderConfig: the JSON file that comes with a single-pass reader model.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader/national_mappings.hpp"

namespace vt::reader {

struct ReaderConfig {
  nlohmann::ordered_json raw;  // the whole document, key order kept
  std::vector<std::string> vocab;
  NationalMappings national_mappings;
  std::vector<float> mean;
  std::vector<float> std;
  int input_height = 0;
  int input_width = 0;
  std::int32_t max_seq_length = 0;
};

// Parses the UTF-8 JSON text of a ReaderConfig and normalises its national mappings by `rules`.
// Throws vt::Error(Value) when the text is no JSON object, a key is missing or a value has the
// wrong form.
ReaderConfig parse_reader_config(std::string_view text, RegionRules rules);

}  // namespace vt::reader
