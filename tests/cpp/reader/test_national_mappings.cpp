/*
 * Feeds small JSON objects of region names and id lists to normalize_national_mappings and checks
 * which codes, ids and order come back. Coarse keeps the first key that lands on a code; Fine
 * merges such keys and also builds group codes from the member codes.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "reader/national_mappings.hpp"

using namespace vt::reader;
using Json = nlohmann::ordered_json;

TEST(NationalMappings, CoarseKeepsTheFirstKeyOfACode) {
  // KR and korea both become kor, so [4, 5] stays and [6] is dropped.
  auto result = normalize_national_mappings(Json::parse(R"({"KR": [4, 5], "korea": [6], "EU": [7]})"),
                                            RegionRules::Coarse);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (std::pair<std::string, IdList>{"kor", {4, 5}}));
  EXPECT_EQ(result[1], (std::pair<std::string, IdList>{"euplus", {7}}));
  EXPECT_EQ(quoted_list(mapping_codes(result)), "['kor', 'euplus']");
  // The regions come back sorted, with univ added although no key names it.
  EXPECT_EQ(available_regions(result), (std::vector<std::string>{"euplus", "kor", "univ"}));
}

TEST(NationalMappings, FineMergesAndBuildsGroupsButNeverFromEuplus) {
  auto result = normalize_national_mappings(
      Json::parse(R"({"DE": [9, 5, 5], "germany": [7, 5], "euplus": [1], "gb": [30], "uk": [31]})"),
      RegionRules::Fine);
  // Merging [9, 5, 5] with [7, 5] sorts the ids and removes repeats; id 1 of euplus stays out of
  // eu.
  EXPECT_EQ(*find_mapping(result, "eude"), (IdList{5, 7, 9}));
  EXPECT_EQ(*find_mapping(result, "eu"), (IdList{5, 7, 9}));
  EXPECT_EQ(*find_mapping(result, "ukuk"), (IdList{30, 31}));
  EXPECT_EQ(*find_mapping(result, "uk"), (IdList{30, 31}));
  EXPECT_EQ(find_mapping(result, "asia"), nullptr);
}

TEST(NationalMappings, FirstCodeKeepsItsFileOrderAndRepeats) {
  auto result = normalize_national_mappings(Json::parse(R"({"eude": [9, 5, 5]})"), RegionRules::Fine);
  EXPECT_EQ(*find_mapping(result, "eude"), (IdList{9, 5, 5}));
}

TEST(NationalMappings, RefusesValuesThatAreNoIdLists) {
  for (const char* text : {R"({"kor": 5})", R"({"kor": ["a"]})", R"({"kor": [1.5]})", R"([1])"}) {
    EXPECT_THROW(normalize_national_mappings(Json::parse(text), RegionRules::Coarse), vt::Error) << text;
  }
}
