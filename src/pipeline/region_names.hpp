#pragma once
// User words for a country or region -> one of the six region codes ("eup", "na", "kr", "cn",
// "jp", "univ") and a region code -> the region name that plate text readers take
// ("euplus", "na", "korea", "china", "japan", "univ").
//
// Keys are normalised with Python's own str.strip() and str.lower() (Unicode white space and
// letter case), so every function needs the GIL.
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vt::regions {

// The lookup key of a text: stripped, lower-cased, then every "_", " " and "-" removed.
// None gives "univ"; any other value is normalised in its str() form.
pybind11::str normalize_key(pybind11::handle text);

// The region code for a user's word (None means "univ"; values that are no text are
// normalised in their str() form). Raises Python's ValueError ("Unsupported region '...'. ...")
// with the caller's value as written when the word is unknown.
std::string normalize_region_alias(pybind11::handle value);

// The reader region name for a user's word; fails as normalize_region_alias does.
std::string to_internal_region(pybind11::handle value);
std::string to_internal_region(std::string_view text);

// The region code for a user's word (the same as normalize_region_alias).
std::string to_api_region(pybind11::handle value);

// Builds the tables (done on first use otherwise); the module calls it when it is loaded.
void load_tables();

}  // namespace vt::regions
