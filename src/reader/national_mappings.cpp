/*
 * Turns the configuration's object of id lists into pairs keyed by region code, and answers
 * lookups over them. normalize_national_mappings() resolves each key, checks its ids and then
 * merges or drops repeats according to the rules. Under the Fine rules add_groups() must run last,
 * because it builds the group entries from the finished country entries. Lookups are linear scans,
 * and insertion order is kept until available_regions() sorts its own copy of the codes.
 */
#include "reader/national_mappings.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"

namespace py = pybind11;

namespace vt::reader {
namespace {

IdList id_list(const nlohmann::ordered_json& value, const std::string& key) {
  if (!value.is_array()) vt::raise(ErrorKind::Value, "national_mappings['" + key + "'] is not a list");
  IdList ids;
  ids.reserve(value.size());
  for (const auto& item : value) {
    // The JSON library types 3.0 as a float, so it is refused even though its value is whole.
    if (!item.is_number_integer()) {
      vt::raise(ErrorKind::Value, "national_mappings['" + key + "'] holds a value that is not an integer");
    }
    // An id above the 64-bit signed range can never index the vocabulary; kept as the largest
    // id rather than wrapped to a negative one, so that decoding passes it over.
    bool beyond = item.is_number_unsigned() &&
                  item.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    ids.push_back(beyond ? std::numeric_limits<std::int64_t>::max() : item.get<std::int64_t>());
  }
  return ids;
}

// The set both sorts and removes duplicates: {5, 2} and {2, 9} give {2, 5, 9}.
IdList sorted_union(const IdList& a, const IdList& b) {
  std::set<std::int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return IdList(all.begin(), all.end());
}

// One group: the code to add, the prefix its members carry, and codes that share the prefix
// without being members.
struct GroupRow {
  const char* code;
  const char* prefix;
  std::vector<const char*> excluded;
};

const std::vector<GroupRow>& group_rows() {
  static const std::vector<GroupRow> rows = {
      {"eu", "eu", {"euplus", "eu"}},
      {"exussr", "exussr", {"exussr"}},
      {"asia", "asia", {"asia"}},
      {"africa", "africa", {"africa"}},
      {"oceania", "oceania", {"oceania"}},
      {"southamerica", "southamerica", {"southamerica"}},
      {"uk", "uk", {"uk"}},
  };
  return rows;
}

void add_groups(NationalMappings& mappings) {
  for (const auto& row : group_rows()) {
    if (find_mapping(mappings, row.code)) continue;
    std::string prefix = row.prefix;
    std::set<std::int64_t> members;
    for (const auto& [code, ids] : mappings) {
      // A member must be strictly longer than the prefix, so the group's own code cannot match.
      // With these rows only "euplus" is removed by the exclusion list.
      bool member = code.size() > prefix.size() && code.compare(0, prefix.size(), prefix) == 0 &&
                    std::none_of(row.excluded.begin(), row.excluded.end(),
                                 [&](const char* excluded) { return code == excluded; });
      if (member) members.insert(ids.begin(), ids.end());
    }
    // Appended after the scan, since growing the vector inside it would invalidate the loop's
    // iterators. No group code starts with another row's prefix, so groups added earlier never
    // feed later ones. A group without ids gets no entry.
    if (!members.empty()) mappings.emplace_back(row.code, IdList(members.begin(), members.end()));
  }
}

}  // namespace

NationalMappings normalize_national_mappings(const nlohmann::ordered_json& mappings, RegionRules rules) {
  if (!mappings.is_object()) vt::raise(ErrorKind::Value, "national_mappings is not a mapping");
  NationalMappings result;
  for (const auto& [key, value] : mappings.items()) {
    std::string code = region_code(key, rules);
    // Parsed before the duplicate check, so a malformed list raises even when its key would be
    // dropped.
    IdList ids = id_list(value, key);
    auto existing = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == code; });
    if (existing == result.end()) {
      // A code met once keeps its ids in file order; only a merge sorts them.
      result.emplace_back(std::move(code), std::move(ids));
    } else if (rules == RegionRules::Fine) {
      existing->second = sorted_union(existing->second, ids);
    }
  }
  if (rules == RegionRules::Fine) add_groups(result);
  return result;
}

// The pointer aims into the vector, so it must not be kept across a change to the mappings.
const IdList* find_mapping(const NationalMappings& mappings, const std::string& code) {
  for (const auto& [key, ids] : mappings) {
    if (key == code) return &ids;
  }
  return nullptr;
}

std::vector<std::string> mapping_codes(const NationalMappings& mappings) {
  std::vector<std::string> codes;
  // The spare slot is for the entry that available_regions() appends.
  codes.reserve(mappings.size() + 1);
  for (const auto& entry : mappings) codes.push_back(entry.first);
  return codes;
}

std::vector<std::string> available_regions(const NationalMappings& mappings) {
  auto codes = mapping_codes(mappings);
  // Byte order of UTF-8 text is the order of its code points.
  std::sort(codes.begin(), codes.end());
  codes.emplace_back(kUniversal);
  return codes;
}

std::string quoted_list(const std::vector<std::string>& codes) {
  // The host's own list repr, so that quotes and escapes inside codes come out as it writes them.
  vt::GilAcquire gil;
  py::list list;
  for (const auto& code : codes) list.append(py::str(code));
  return py::repr(list).cast<std::string>();
}

}  // namespace vt::reader
