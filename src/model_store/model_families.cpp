/*
 * Maps a model name to its cache files and fetches them. A table holds for each family the
 * accepted names and the pieces of its file names; a name is first normalised, then looked up,
 * then joined with each suffix and passed to the model cache. fetch_family() reports failure as an
 * empty list, and download() turns that or an error into the family's own error.
 */
#include "model_store/model_families.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "model_store/model_cache.hpp"

namespace vt::model_store {
namespace {

const std::vector<std::string_view> kDetectorNames = {
    "v10_nano", "v10_small", "v10_middle", "v10_large", "v10_xlarge", "v11_nano",  "v11_small",
    "v11_middle", "v11_large", "v13_nano", "v13_small", "v13_middle", "v13_large"};

const std::vector<std::string_view> kDetectorV14Names = {
    "pico_320p_fp32",   "pico_320p_fp16",   "pico_640p_fp32",   "pico_640p_fp16",
    "micro_320p_fp32",  "micro_320p_fp16",  "micro_640p_fp32",  "micro_640p_fp16",
    "small_320p_fp32",  "small_320p_fp16",  "small_640p_fp32",  "small_640p_fp16",
    "medium_320p_fp32", "medium_320p_fp16", "medium_640p_fp32", "medium_640p_fp16",
    "large_320p_fp32",  "large_320p_fp16",  "large_640p_fp32",  "large_640p_fp16"};

const std::vector<std::string_view> kOcrNames = {
    "eu",      "kr",      "euplus",      "univ",      "v11_eu",    "v11_kr",    "v11_euplus", "v11_univ",
    "v11_cn",  "v11_jp",  "v13_univ",    "v13_euplus", "v13_eu",    "v13_kr",    "v13_cn",     "test",
    "test_eu", "test_kr", "test_euplus", "test_univ", "test_cn",   "test_jp"};

const std::vector<std::string_view> kOcrV14Names = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32",
                                                    "large_fp32"};

const std::vector<std::string_view> kOcrV15Names = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32",
                                                    "large_fp32", "pico_int8", "micro_int8", "small_int8",
                                                    "medium_int8", "large_int8"};

// Rows must stay in the order of FamilyId, which indexes them. They copy the name lists above, so
// those must be defined earlier in the file to be initialised first.
const Family kFamilies[] = {
    {"Operation failed (dadm)", "", false, "vantrel_anpr_d_", {".dat"}, kDetectorNames},
    {"Download failed (dadmv14)", "v14_", true, "vantrel_anpr_d_v14_", {".dat"}, kDetectorV14Names},
    {"Download failed (dadmv16)", "v16_", true, "v16/vantrel_anpr_d_v16_", {".dat"}, {"320p_fp32", "640p_fp32"}},
    {"Operation failed (daom)", "", false, "vantrel_anpr_r_",
     {"_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat"}, kOcrNames},
    {"Download failed (daomv14)", "", false, "vantrel_anpr_r_v14_", {".dat", "_config.dat"}, kOcrV14Names},
    {"Download failed (daomv15)", "", false, "v15/vantrel_anpr_r_v15_", {".dat", "_config.dat"}, kOcrV15Names},
    {"Download failed (daomv16)", "v16_", false, "v16/vantrel_anpr_r_v16_", {".dat", "_config.dat"}, {"fp32", "int8"}},
};

// For DetectorV14, "v14_pico_320p_fp32.dat" loses the prefix, then ".dat", and becomes
// "pico_320p_fp32".
std::string normalise(const Family& family, std::string name) {
  if (!family.strip_prefix.empty() && name.starts_with(family.strip_prefix)) name.erase(0, family.strip_prefix.size());
  if (family.strip_dat && name.ends_with(".dat")) name.erase(name.size() - 4);
  return name;
}

}  // namespace

const Family& family(FamilyId id) { return kFamilies[static_cast<int>(id)]; }

std::vector<std::string> fetch_family(const Family& family, const std::string& model_name) {
  if (model_name.empty()) return {};
  const std::string name = normalise(family, model_name);
  // Only listed names get further, so a caller's text cannot form a file path of its own.
  if (std::find(family.names.begin(), family.names.end(), name) == family.names.end()) return {};
  try {
    std::vector<std::string> paths;
    bool complete = true;
    for (auto suffix : family.file_suffixes) {
      // With OcrV15, "pico_int8" gives "v15/vantrel_anpr_r_v15_pico_int8.dat" and then
      // "v15/vantrel_anpr_r_v15_pico_int8_config.dat".
      std::string path =
          internal_download_file(std::string(family.file_prefix).append(name).append(suffix));
      // An empty path only clears the flag, so the remaining files are still fetched and cached.
      complete = complete && !path.empty();
      paths.push_back(std::move(path));
    }
    if (!complete) return {};
    return paths;
  } catch (...) {
    rethrow_if_interrupt();
    return {};
  }
}

std::vector<std::string> download(FamilyId id, const std::function<std::string()>& model_name) {
  const Family& f = family(id);
  try {
    auto paths = fetch_family(f, model_name());
    // The handler below catches this too and raises the same text again, chained to it.
    if (paths.empty()) raise(ErrorKind::Value, std::string(f.failure));
    return paths;
  } catch (...) {
    // An interruption must pass through before the error is turned into the family's failure text.
    rethrow_if_interrupt();
    raise_from_current(ErrorKind::Value, std::string(f.failure));
  }
}

}  // namespace vt::model_store
