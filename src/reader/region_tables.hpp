#pragma once
// Region words, tokens and codes of the single-pass readers.
//   word  -> token: normalize_region_token (case, white space, separators)
//   token -> code:  resolve_region (REGION_MAPPING lookup, unknown tokens are their own code)
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::reader {

// One REGION_MAPPING table in insertion order: (token, code).
using RegionTable = std::vector<std::pair<std::string, std::string>>;

enum class RegionRules {
  Coarse,  // v14 and v15: five coarse codes
  Fine,    // v16: broad regions and countries; "+" becomes "plus"
};

// The REGION_MAPPING table of a generation.
const RegionTable& region_table(RegionRules rules);

// Lower-cases (full Unicode), strips, removes "_", " " and "-", and for v16 spells "+" as "plus".
std::string normalize_region_token(std::string_view word, RegionRules rules);

// The code of a token: its REGION_MAPPING value, or the token itself when the table lacks it.
std::string resolve_region(const std::string& token, RegionRules rules);

// normalize + resolve.
inline std::string region_code(std::string_view word, RegionRules rules) {
  return resolve_region(normalize_region_token(word, rules), rules);
}

// The code every reader accepts: all ids of the vocabulary.
inline constexpr std::string_view kUniversal = "univ";

}  // namespace vt::reader
