/*
 * Holds the data of a two-stage lookup that region_names.cpp loads into hash maps, so the order of
 * rows only serves the reader. An alias has to be spelled as normalize_key leaves it:
 * "Great-Britain" is found as "greatbritain", while a key with a capital, space, hyphen or
 * underscore could never match. Each alias belongs in the table once, since emplace keeps the
 * first of two equal keys and ignores the second. The array sizes are written by hand: too small a
 * number does not compile, while too large a number adds pairs of empty views at the end.
 */
#pragma once
// The fixed region tables: region code -> reader region name, and normalised alias -> code.
#include <array>
#include <string_view>
#include <utility>

namespace vt::regions {

using Row = std::pair<std::string_view, std::string_view>;

// The code stands on the left and the reader's name on the right. Both spellings of each region
// are also aliases of its code, so a result can be passed in again without changing: "euplus"
// gives "eup", which gives "euplus" once more. A new region needs a row here and alias rows for
// its code and its name to keep this true. An alias row whose code is absent here would still pass
// normalize_region_alias and fail only in to_internal_region.
inline constexpr std::array<Row, 6> kInternalRegionNames{{
    {"kr", "korea"}, {"eup", "euplus"}, {"na", "na"}, {"cn", "china"}, {"jp", "japan"}, {"univ", "univ"},
}};

// Keys are in normalised form: lower-case letters only. "eup" reaches beyond Europe (the former
// Soviet states, Turkey, Morocco, Indonesia, Malaysia, Australia, "asia", "africa", "oceania").
inline constexpr std::array<Row, 146> kAliasToRegion{{
    // Europe and the wider "eup" group
    {"eu", "eup"}, {"eup", "eup"}, {"euplus", "eup"}, {"europe", "eup"}, {"european", "eup"},
    {"europeplus", "eup"}, {"ussr", "eup"}, {"exussr", "eup"}, {"asia", "eup"}, {"africa", "eup"},
    {"oceania", "eup"}, {"ad", "eup"}, {"al", "eup"}, {"at", "eup"}, {"ba", "eup"}, {"be", "eup"},
    {"bg", "eup"}, {"ch", "eup"}, {"cy", "eup"}, {"de", "eup"}, {"dk", "eup"}, {"es", "eup"},
    {"fi", "eup"}, {"fr", "eup"}, {"gr", "eup"}, {"hr", "eup"}, {"hu", "eup"}, {"ie", "eup"},
    {"it", "eup"}, {"li", "eup"}, {"lu", "eup"}, {"mc", "eup"}, {"me", "eup"}, {"mk", "eup"},
    {"mt", "eup"}, {"nl", "eup"}, {"no", "eup"}, {"pl", "eup"}, {"pt", "eup"}, {"rs", "eup"},
    {"se", "eup"}, {"si", "eup"}, {"sk", "eup"}, {"andorra", "eup"}, {"albania", "eup"},
    {"austria", "eup"}, {"bosnia", "eup"}, {"bosniaandherzegovina", "eup"}, {"belgium", "eup"},
    {"bulgaria", "eup"}, {"switzerland", "eup"}, {"cyprus", "eup"}, {"germany", "eup"},
    {"denmark", "eup"}, {"spain", "eup"}, {"finland", "eup"}, {"france", "eup"}, {"greece", "eup"},
    {"croatia", "eup"}, {"hungary", "eup"}, {"ireland", "eup"}, {"italy", "eup"},
    {"liechtenstein", "eup"}, {"luxembourg", "eup"}, {"monaco", "eup"}, {"montenegro", "eup"},
    {"macedonia", "eup"}, {"northmacedonia", "eup"}, {"malta", "eup"}, {"netherlands", "eup"},
    {"norway", "eup"}, {"poland", "eup"}, {"portugal", "eup"}, {"serbia", "eup"}, {"sweden", "eup"},
    {"slovenia", "eup"}, {"slovakia", "eup"}, {"am", "eup"}, {"by", "eup"}, {"ee", "eup"},
    {"ge", "eup"}, {"kg", "eup"}, {"kz", "eup"}, {"lt", "eup"}, {"lv", "eup"}, {"ru", "eup"},
    {"su", "eup"}, {"tj", "eup"}, {"uz", "eup"}, {"armenia", "eup"}, {"belarus", "eup"},
    {"estonia", "eup"}, {"georgia", "eup"}, {"kyrgyzstan", "eup"}, {"kazakhstan", "eup"},
    {"lithuania", "eup"}, {"latvia", "eup"}, {"russia", "eup"}, {"tajikistan", "eup"},
    {"uzbekistan", "eup"}, {"id", "eup"}, {"my", "eup"}, {"tr", "eup"}, {"indonesia", "eup"},
    {"malaysia", "eup"}, {"turkey", "eup"}, {"turkiye", "eup"}, {"ma", "eup"}, {"morocco", "eup"},
    {"au", "eup"}, {"australia", "eup"}, {"gb", "eup"}, {"uk", "eup"}, {"unitedkingdom", "eup"},
    {"britain", "eup"}, {"greatbritain", "eup"},
    // North America
    {"na", "na"}, {"northamerica", "na"}, {"northamerican", "na"}, {"us", "na"}, {"ca", "na"},
    {"mx", "na"}, {"usa", "na"}, {"unitedstates", "na"}, {"america", "na"}, {"canada", "na"},
    {"mexico", "na"},
    // Korea, China, Japan
    {"kr", "kr"}, {"korea", "kr"}, {"korean", "kr"}, {"southkorea", "kr"}, {"korearepublic", "kr"},
    {"kor", "kr"}, {"krkr", "kr"},
    {"cn", "cn"}, {"china", "cn"}, {"chinese", "cn"}, {"chinacn", "cn"},
    {"jp", "jp"}, {"japan", "jp"}, {"japanese", "jp"},
    // Every character of the reader's model
    {"univ", "univ"}, {"universal", "univ"}, {"all", "univ"}, {"global", "univ"}, {"world", "univ"},
}};

}  // namespace vt::regions
