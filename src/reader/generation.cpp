/*
 * Holds one constant description per single-pass generation, with lookups over them. Each
 * description is a function-local static, built on the first call and shared by reference
 * afterwards, so callers can keep pointers to it. Model names are matched after drop_prefix(),
 * which lets a name work with or without its generation prefix.
 */
#include "reader/generation.hpp"

#include <algorithm>

#include "common/console.hpp"

namespace vt::reader {
namespace {

const std::vector<std::string> kFp32Names = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32", "large_fp32"};

// Ten names: the five fp32 sizes, then the same sizes in int8.
std::vector<std::string> v15_names() {
  auto names = kFp32Names;
  for (const char* name : {"pico_int8", "micro_int8", "small_int8", "medium_int8", "large_int8"}) {
    names.emplace_back(name);
  }
  return names;
}

}  // namespace

// The values are positional and must follow the field order of the struct; the two trailing flags
// are normalizes_input and falls_back_to_universal.
const Generation& generation_v14() {
  static const Generation g{"v14", console::kRed, "[OCR-V14] ", "Initializing Vantrel ANPR OCR V14",
                            "Initializing V14: ", kFp32Names, "v14_", "download_anpr_ocr_v14_model",
                            "Load failed (rv14)", RegionRules::Coarse, true, false};
  return g;
}

const Generation& generation_v15() {
  static const Generation g{"v15", console::kCyan, "[OCR-V15] ", "Initializing Vantrel ANPR OCR V15 (2026)",
                            "Initializing V15: ", v15_names(), "v15_", "download_anpr_ocr_v15_model",
                            "Load failed (rv15)", RegionRules::Coarse, true, false};
  return g;
}

// Models are named by precision alone here, so "int8" and "v16_int8" are accepted while
// "small_int8" is not.
const Generation& generation_v16() {
  static const Generation g{"v16", console::kCyan, "[OCR-V16] ", "Initializing Vantrel ANPR OCR V16 (2026)",
                            "Initializing V16: ", {"fp32", "int8"}, "v16_", "download_anpr_ocr_v16_model",
                            "Load failed (rv16)", RegionRules::Fine, false, true};
  return g;
}

bool Generation::accepts(const std::string& name) const {
  return std::find(model_names.begin(), model_names.end(), drop_prefix(name, name_prefix)) != model_names.end();
}

std::string Generation::factory_name() const { return "vt_anpr_ocr_" + std::string(code); }

const std::vector<const Generation*>& generations() {
  static const std::vector<const Generation*> all = {&generation_v14(), &generation_v15(), &generation_v16()};
  return all;
}

const Generation* generation_by_code(std::string_view code) {
  for (const Generation* g : generations()) {
    if (g->code == code) return g;
  }
  return nullptr;
}

std::string drop_prefix(const std::string& name, std::string_view prefix) {
  // compare() clips its range to the name's length, so a name shorter than the prefix just fails
  // to match and is returned whole.
  if (name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  return name;
}

}  // namespace vt::reader
