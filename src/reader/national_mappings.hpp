#pragma once
// The national mappings of a ReaderConfig turned into region code -> allowed ids.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader/region_tables.hpp"

namespace vt::reader {

using IdList = std::vector<std::int64_t>;
// Region code -> ids, in the order the codes were first met.
using NationalMappings = std::vector<std::pair<std::string, IdList>>;

// Normalises the keys of the configuration's `national_mappings` object to region codes.
//   Coarse (v14, v15): the first key that resolves to a code wins; later ones are dropped.
//   Fine (v16): keys resolving to one code are merged (ascending union), then each group code
//   absent from the file gets the union of its member countries.
// Every value must be an array of integers; anything else throws vt::Error(Value).
NationalMappings normalize_national_mappings(const nlohmann::ordered_json& mappings, RegionRules rules);

// The ids stored under a code, or nullptr.
const IdList* find_mapping(const NationalMappings& mappings, const std::string& code);

// The codes in ascending order (by character code) followed by "univ".
std::vector<std::string> available_regions(const NationalMappings& mappings);

// The codes in mapping order.
std::vector<std::string> mapping_codes(const NationalMappings& mappings);

// "['a', 'b', 'univ']": the host's repr of the list of codes (takes the GIL).
std::string quoted_list(const std::vector<std::string>& codes);

}  // namespace vt::reader
