/*
 * Turns a user's word into a region code, and a code into a reader's region name, by two hash
 * lookups. The word is normalised first, then looked up among the aliases; an unknown word raises
 * and never falls back to "univ". For example " South-Korea " becomes "southkorea", then "kr",
 * then "korea".
 */
#include "pipeline/region_names.hpp"

#include <unordered_map>

#include "common/gil_acquire.hpp"
#include "pipeline/region_tables.hpp"

namespace py = pybind11;

namespace vt::regions {
namespace {

// The views point at the string literals of the constant tables, which live as long as the
// program, so no text is copied.
struct Tables {
  std::unordered_map<std::string_view, std::string_view> internal_names;
  std::unordered_map<std::string_view, std::string_view> alias_to_region;
};

const Tables& tables() {
  // A function-local static is built once, even when several threads arrive together, and is only
  // read afterwards.
  static const Tables built = [] {
    Tables t;
    t.internal_names.reserve(kInternalRegionNames.size());
    for (const auto& [code, name] : kInternalRegionNames) t.internal_names.emplace(code, name);
    t.alias_to_region.reserve(kAliasToRegion.size());
    for (const auto& [alias, code] : kAliasToRegion) t.alias_to_region.emplace(alias, code);
    return t;
  }();
  return built;
}

// Text of a Python str as UTF-8; lone surrogates (which no table key holds) give nothing.
bool utf8_of(const py::str& text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    // The failed conversion leaves a Python error pending; it must be cleared before the caller
    // goes on to build its own message.
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// ValueError with the caller's text as written; raised as a Python error so that any text
// (lone surrogates included) appears unchanged.
[[noreturn]] void raise_unsupported(const py::str& as_written) {
  const py::str message = py::str(
      "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country name "
      "(germany, korea...), or region (eu, na, kr, cn, jp, univ).").format(as_written);
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  throw py::error_already_set();
}

}  // namespace

void load_tables() { tables(); }

py::str normalize_key(py::handle text) {
  // Handled before the str() step, which would otherwise turn None into the key "none".
  if (text.is_none()) return py::str("univ");
  py::object key = py::str(text).attr("strip")().attr("lower")();
  for (const char* separator : {"_", " ", "-"}) key = key.attr("replace")(separator, "");
  return py::str(key);
}

std::string normalize_region_alias(py::handle value) {
  if (value.is_none()) return "univ";
  const py::str as_written(value);
  std::string key;
  if (utf8_of(normalize_key(as_written), key)) {
    const auto& aliases = tables().alias_to_region;
    if (auto hit = aliases.find(key); hit != aliases.end()) return std::string(hit->second);
  }
  raise_unsupported(as_written);
}

std::string to_internal_region(py::handle value) {
  const std::string code = normalize_region_alias(value);
  // at() throws std::out_of_range for a code without a name, so each code used in the alias table
  // needs a row in kInternalRegionNames.
  return std::string(tables().internal_names.at(code));
}

std::string to_internal_region(std::string_view text) {
  // Taken before the temporary Python string is made and released after it is destroyed; the
  // result is a plain C++ string.
  vt::GilAcquire gil;
  return to_internal_region(py::str(text.data(), text.size()));
}

std::string to_api_region(py::handle value) { return normalize_region_alias(value); }

}  // namespace vt::regions
