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

  // True when the name, with one leading prefix dropped, is one of model_names.
  bool accepts(const std::string& name) const;
  // The factory of the generation's module: "vt_anpr_ocr_v15".
  std::string factory_name() const;
};

const Generation& generation_v14();
const Generation& generation_v15();
const Generation& generation_v16();

// Every generation, oldest first.
const std::vector<const Generation*>& generations();

// The generation that `code` names exactly (case-sensitive), as the server's configuration names
// it; none for any other word.
const Generation* generation_by_code(std::string_view code);

// The name with one leading prefix removed, when it starts with it (case-sensitive).
std::string drop_prefix(const std::string& name, std::string_view prefix);

}  // namespace vt::reader
