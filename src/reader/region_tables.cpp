/*
 * Turns a caller's region word into a region code in two steps: normalisation gives a bare token,
 * and a lookup in one of two alias tables gives the code. Both tables are built once, on first
 * use, and kept as an ordered list for callers that walk them and as a hash map for the lookup. A
 * token that the table lacks passes through unchanged, so this code rejects no region; callers
 * must check the result against the regions a model offers. Normalisation takes the interpreter
 * lock itself, while the lookup needs no Python.
 */
#include "reader/region_tables.hpp"

#include <pybind11/pybind11.h>

#include <unordered_map>

#include "common/gil_acquire.hpp"

namespace py = pybind11;

namespace vt::reader {
namespace {

// The five codes on the right are also keys that map to themselves, so a code can be resolved
// again without changing. The reader relies on this when it stores a code and later passes it
// through region_code once more. Keep that property when adding a code.
RegionTable build_coarse_table() {
  return {
      {"kr", "kor"},         {"eup", "euplus"},      {"na", "na"},
      {"cn", "china"},       {"univ", "univ"},       {"kor", "kor"},
      {"euplus", "euplus"},  {"china", "china"},     {"korea", "kor"},
      {"korean", "kor"},     {"korearepublic", "kor"}, {"eu", "euplus"},
      {"europe", "euplus"},  {"european", "euplus"}, {"europeplus", "euplus"},
      {"northamerica", "na"}, {"northamerican", "na"}, {"chinese", "china"},
      {"universal", "univ"}, {"all", "univ"},        {"global", "univ"},
      {"world", "univ"},
  };
}

// Keys must be written as normalize_region_token leaves them, lower case and without separators,
// or no normalised word will match them.
void add_aliases(RegionTable& table, const std::string& code, std::initializer_list<const char*> aliases) {
  for (const char* alias : aliases) table.emplace_back(alias, code);
}

// Two-letter country aliases whose code is the group code followed by the alias itself.
void add_prefixed(RegionTable& table, const std::string& group, std::initializer_list<const char*> aliases) {
  // The alias "de" with group "eu" gives the code "eude".
  for (const char* alias : aliases) table.emplace_back(alias, group + alias);
}

// Takes key and code as written, for country names and for aliases whose code add_prefixed could
// not form.
void add_pairs(RegionTable& table, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  for (const auto& [key, code] : pairs) table.emplace_back(key, code);
}

RegionTable build_fine_table() {
  RegionTable t;
  // 215 is the number of entries added below, so the vector grows without reallocating. It is just
  // a capacity: a changed count alters no result.
  t.reserve(215);
  add_aliases(t, "euplus", {"eup", "euplus", "europe", "european", "europeplus"});
  // Here "eu" is a code of its own, apart from "euplus"; the coarse table sends "eu" to "euplus".
  // A code therefore has meaning only together with the rules that produced it.
  add_aliases(t, "eu", {"eu"});
  add_aliases(t, "asia", {"asia"});
  add_aliases(t, "africa", {"africa"});
  add_aliases(t, "oceania", {"oceania"});
  add_aliases(t, "exussr", {"ussr", "exussr"});
  add_aliases(t, "southamerica", {"southamerica", "sa_group", "latinamerica"});
  add_aliases(t, "na", {"na", "northamerica", "northamerican"});
  // The fine code is "korea", where the coarse table uses "kor" for the same words.
  add_aliases(t, "korea", {"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"});
  add_aliases(t, "china", {"cn", "china", "chinese", "chinacn", "chn"});
  add_aliases(t, "japan", {"jp", "japan", "japanese", "jpn"});
  add_aliases(t, "univ", {"univ", "universal", "all", "global", "world"});
  add_prefixed(t, "eu", {"ad", "al", "at", "ax", "ba", "be", "bg", "ch", "cy", "cz", "de", "dk", "es",
                         "fi", "fr", "gr", "hr", "hu", "ie", "is", "it", "li", "lu", "mc", "me", "mk",
                         "mt", "nl", "no", "pl", "pt", "ro", "rs", "se", "si", "sk", "sm"});
  // Country names repeat the code that the two-letter alias gets above: "germany" and "de" both
  // give "eude". A change to one must be made to the other, or the two spellings select different
  // regions.
  add_pairs(t, {{"andorra", "euad"}, {"albania", "eual"}, {"austria", "euat"}, {"aland", "euax"},
                {"bosnia", "euba"}, {"bosniaandherzegovina", "euba"}, {"belgium", "eube"},
                {"bulgaria", "eubg"}, {"switzerland", "euch"}, {"cyprus", "eucy"},
                {"czechrepublic", "eucz"}, {"czechia", "eucz"}, {"germany", "eude"},
                {"deutschland", "eude"}, {"denmark", "eudk"}, {"spain", "eues"}, {"finland", "eufi"},
                {"france", "eufr"}, {"greece", "eugr"}, {"croatia", "euhr"}, {"hungary", "euhu"},
                {"ireland", "euie"}, {"iceland", "euis"}, {"italy", "euit"},
                {"liechtenstein", "euli"}, {"luxembourg", "eulu"}, {"monaco", "eumc"},
                {"montenegro", "eume"}, {"macedonia", "eumk"}, {"northmacedonia", "eumk"},
                {"malta", "eumt"}, {"netherlands", "eunl"}, {"norway", "euno"}, {"poland", "eupl"},
                {"portugal", "eupt"}, {"romania", "euro"}, {"serbia", "eurs"}, {"sweden", "euse"},
                {"slovenia", "eusi"}, {"slovakia", "eusk"}, {"sanmarino", "eusm"}});
  add_prefixed(t, "exussr", {"am", "az", "by", "ee", "ge", "kg", "kz", "lt", "lv", "md", "ru", "su",
                             "tj", "ua", "uz"});
  add_pairs(t, {{"armenia", "exussram"}, {"azerbaijan", "exussraz"}, {"belarus", "exussrby"},
                {"estonia", "exussree"}, {"georgia", "exussrge"}, {"kyrgyzstan", "exussrkg"},
                {"kazakhstan", "exussrkz"}, {"lithuania", "exussrlt"}, {"latvia", "exussrlv"},
                {"moldova", "exussrmd"}, {"russia", "exussrru"}, {"rus", "exussrru"},
                {"tajikistan", "exussrtj"}, {"ukraine", "exussrua"}, {"uzbekistan", "exussruz"}});
  add_prefixed(t, "asia", {"ae", "bh", "id", "il", "iq", "ir", "kh", "la", "mn", "my", "ps", "qa", "sa",
                           "sg", "th", "tr", "vn"});
  add_pairs(t, {{"uae", "asiaae"}, {"unitedarabemirates", "asiaae"}, {"bahrain", "asiabh"},
                {"indonesia", "asiaid"}, {"israel", "asiail"}, {"iraq", "asiaiq"}, {"iran", "asiair"},
                {"cambodia", "asiakh"}, {"laos", "asiala"}, {"mongolia", "asiamn"},
                {"malaysia", "asiamy"}, {"palestine", "asiaps"}, {"qatar", "asiaqa"},
                {"saudiarabia", "asiasa"}, {"singapore", "asiasg"}, {"thailand", "asiath"},
                {"turkey", "asiatr"}, {"turkiye", "asiatr"}, {"vietnam", "asiavn"}});
  add_prefixed(t, "africa", {"eg", "ma"});
  add_pairs(t, {{"egypt", "africaeg"}, {"morocco", "africama"}});
  add_prefixed(t, "oceania", {"au", "nz"});
  add_pairs(t, {{"australia", "oceaniaau"}, {"newzealand", "oceanianz"}});
  // Spelled out as pairs because "gb" and "uk" share the code "ukuk"; prefixing would give "gb" a
  // code of its own.
  add_pairs(t, {{"gb", "ukuk"}, {"uk", "ukuk"}, {"unitedkingdom", "ukuk"}, {"britain", "ukuk"},
                {"greatbritain", "ukuk"}, {"gg", "ukgg"}, {"gi", "ukgi"}, {"je", "ukje"},
                {"guernsey", "ukgg"}, {"gibraltar", "ukgi"}, {"jersey", "ukje"}});
  // These codes start with "northamerica" although the broad words resolve to "na", so the broad
  // code cannot be derived from a country code's prefix.
  add_pairs(t, {{"us", "northamericaus"}, {"usa", "northamericaus"}, {"unitedstates", "northamericaus"},
                {"america", "northamericaus"}, {"ca", "northamericaca"}, {"canada", "northamericaca"},
                {"mx", "northamericamx"}, {"mexico", "northamericamx"}});
  add_pairs(t, {{"ar", "southamericaar"}, {"br", "southamericabr"}, {"argentina", "southamericaar"},
                {"brazil", "southamericabr"}});
  add_pairs(t, {{"hk", "chinahk"}, {"hongkong", "chinahk"}});
  return t;
}

// Keeps the table's order in entries and a copy of the strings in lookup for search by token.
struct IndexedTable {
  RegionTable entries;
  std::unordered_map<std::string, std::string> lookup;

  explicit IndexedTable(RegionTable table) : entries(std::move(table)) {
    // Reads the member, since the parameter has been moved from. emplace keeps the first code if a
    // key occurs twice.
    for (const auto& [key, code] : entries) lookup.emplace(key, code);
  }
};

// The first call builds both tables, whichever rules it asks for. Initialisation of local statics
// is thread-safe, and the returned references stay valid until the program ends.
const IndexedTable& indexed(RegionRules rules) {
  static const IndexedTable coarse(build_coarse_table());
  static const IndexedTable fine(build_fine_table());
  return rules == RegionRules::Fine ? fine : coarse;
}

// The text to remove must not be empty: an empty match would never advance the index.
void remove_all(std::string& text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  text.swap(out);
}

void replace_all(std::string& text, char what, std::string_view with) {
  std::string out;
  // Each "+" grows by three bytes when spelled "plus", so the spare eight cover two of them; more
  // just reallocate.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == what) {
      out.append(with);
    } else {
      out.push_back(c);
    }
  }
  text.swap(out);
}

}  // namespace

const RegionTable& region_table(RegionRules rules) { return indexed(rules).entries; }

std::string normalize_region_token(std::string_view word, RegionRules rules) {
  // Case folding and stripping follow the host's str.lower() and str.strip() (full Unicode).
  std::string token;
  {
    // Declared before the Python string so that the string is released while the lock is still
    // held. The block then ends the hold before the plain byte work.
    vt::GilAcquire gil;
    py::str text{std::string(word)};
    token = text.attr("lower")().attr("strip")().cast<std::string>();
  }
  remove_all(token, "_");
  remove_all(token, " ");
  remove_all(token, "-");
  // With fine rules "EU+" becomes "euplus"; with coarse rules it stays "eu+", which is no key and
  // so becomes its own code.
  if (rules == RegionRules::Fine) replace_all(token, '+', "plus");
  return token;
}

std::string resolve_region(const std::string& token, RegionRules rules) {
  const auto& lookup = indexed(rules).lookup;
  auto found = lookup.find(token);
  return found == lookup.end() ? token : found->second;
}

}  // namespace vt::reader
