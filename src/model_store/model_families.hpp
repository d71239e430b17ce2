#pragma once
// The seven model families of the store: accepted model names, cache file names and the public
// download operation of each.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::model_store {

enum class FamilyId { Detector, DetectorV14, DetectorV16, Ocr, OcrV14, OcrV15, OcrV16 };

struct Family {
  std::string_view failure;          // the public operation's error text
  std::string_view strip_prefix;     // dropped once from the front of a name ("" for none)
  bool strip_dat;                    // a trailing ".dat" is dropped once, after the prefix
  std::string_view file_prefix;      // cache file name = file_prefix + name + suffix
  std::vector<std::string_view> file_suffixes;  // one per file, in fetch order
  std::vector<std::string_view> names;
};

const Family& family(FamilyId id);

// The local paths of a model's files in fetch order; empty when the name is not accepted or a
// file was not obtained. Reader families ask for every file even when one fails; an error raised
// by a fetch ends the fetches (a user's interruption passes through).
std::vector<std::string> fetch_family(const Family& family, const std::string& name);

// The public download operation: `model_name()` gives the argument as text (called inside the
// guarded block, so its errors become the failure too). Returns the paths, or throws the
// invalid-argument error with the family's failure text, chained to what caused it.
std::vector<std::string> download(FamilyId id, const std::function<std::string()>& model_name);

}  // namespace vt::model_store
