#pragma once
// What sets the three single-pass reader generations apart.
#include <string>
#include <string_view>
#include <vector>

#include "reader/region_tables.hpp"

namespace vt::reader {

struct Generation {
  std::string_view code;              // "v15": also the model-name prefix without "_"
  std::string_view colour;            // console colour of the module's lines
  std::string_view tag;               // "[OCR-V15] "
  std::string_view banner;            // the factory's first line
  std::string_view construct_line;    // "Initializing V15: "
  std::vector<std::string> model_names;
  std::string_view name_prefix;       // "v15_"
  std::string_view store_operation;   // model-store function that fetches the two files
  std::string_view load_failure;      // "Load failed (rv15)"
  RegionRules rules;
  bool normalizes_input;              // v14/v15 apply mean and std; v16 only divides by 255
  bool falls_back_to_universal;       // v16: unknown region warns and reads with every id
};

const Generation& generation_v14();
const Generation& generation_v15();
const Generation& generation_v16();

// The name with one leading prefix removed, when it starts with it (case-sensitive).
std::string drop_prefix(const std::string& name, std::string_view prefix);

}  // namespace vt::reader
