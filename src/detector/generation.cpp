/*
 * Holds each generation's settings as data and derives input size, precision, file stem and name
 * checks from them, so shared detector code can branch on flags instead of on a generation's name.
 * Both settings objects are built on first use and handed out by reference for the rest of the
 * process. Order matters for a new detector: the precision is resolved against the chosen back end
 * first, because the file stem takes both as given.
 */
#include "detector/generation.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace vt::detector {
namespace {

// Empty parts are kept: "a__b" gives three parts and an empty text gives one, so a stray separator
// changes the count that parse_model_name checks.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

const std::string& text_or_type_error(const OptText& part) {
  if (!part) raise(ErrorKind::Type, "can only concatenate str (not \"NoneType\") to str");
  return *part;
}

std::vector<std::string> v14_names() {
  std::vector<std::string> names;
  for (const char* resolution : {"320p", "640p"})
    for (const char* size : {"pico", "micro", "small", "medium", "large"})
      for (const char* precision : {"fp32", "fp16"})
        names.push_back(std::string(size) + "_" + resolution + "_" + precision);
  return names;
}

}  // namespace

// An absent or unknown word falls through to 640, and so does "480p" for v16, whose flag is off.
int Generation::input_size(const OptText& resolution) const {
  if (resolution == "320p") return 320;
  if (has_480p && resolution == "480p") return 480;
  return 640;
}

// Only the literal "auto" is resolved. On "cuda" it gives fp16 for v14 but fp32 for v16; none
// passes through unchanged.
OptText Generation::resolve_precision(const OptText& precision, const std::string& backend) const {
  if (precision != "auto") return precision;
  const bool fp16 = backend == "trt" || (auto_fp16_on_cuda && backend == "cuda");
  return std::string(fp16 ? "fp16" : "fp32");
}

// With "trt", any precision other than fp8 or fp16, none included, becomes fp16: v16 with "640p"
// and "fp32" gives "640p_trt_fp16". Other back ends need a precision: v14 "small", "640p", "fp16"
// gives "small_640p_fp16".
std::string Generation::file_stem(const OptText& size, const OptText& resolution,
                                  const std::string& backend, const OptText& precision) const {
  std::string head = has_size ? text_or_type_error(size) + "_" : std::string();
  head += text_or_type_error(resolution);
  if (backend == "trt") {
    if (precision == "fp8" || precision == "fp16") return head + "_trt_" + *precision;
    return head + "_trt_fp16";
  }
  return head + "_" + text_or_type_error(precision);
}

// Checks the count of parts, not the words. "v14_small_640p_fp16" splits into four, loses "v14"
// and passes with three.
std::optional<std::vector<std::string>> Generation::parse_model_name(const std::string& name) const {
  auto parts = split(name, '_');
  if (!parts.empty() && parts.front() == code()) parts.erase(parts.begin());
  if (parts.size() != (has_size ? 3u : 2u)) return std::nullopt;
  return parts;
}

bool Generation::accepts(const std::string& name) const {
  std::string bare = name;
  if (bare.rfind(name_prefix, 0) == 0) bare = bare.substr(name_prefix.size());
  return std::find(model_names.begin(), model_names.end(), bare) != model_names.end();
}

// The view points into name_prefix, so it must not outlive the Generation.
std::string_view Generation::code() const {
  return std::string_view(name_prefix).substr(0, name_prefix.size() - 1);
}

const Generation& v14_generation() {
  static const Generation g = [] {
    Generation g;
    g.module = "vantrel_anpr.vantrel_anpr_d_v14";
    g.class_prefix = "vt_anpr_detector_v14";
    g.name_prefix = "v14_";
    g.tag = "[DETECTOR] ";
    g.banner = "Initializing Vantrel ANPR Detector v14";
    g.load_failure = "Model load failed (dv14)";
    g.store_operation = "download_anpr_detector_v14_model";
    g.model_names = v14_names();
    g.has_size = true;
    g.lift_scores = true;
    g.mean_std = true;
    g.fp16_plain_session = true;
    g.auto_fp16_on_cuda = true;
    g.has_480p = true;
    return g;
  }();
  return g;
}

const Generation& v16_generation() {
  static const Generation g = [] {
    Generation g;
    g.module = "vantrel_anpr.vantrel_anpr_d_v16";
    g.class_prefix = "vt_anpr_detector_v16";
    g.name_prefix = "v16_";
    g.tag = "[DETECTOR-V16] ";
    g.banner = "Initializing Vantrel ANPR Detector v16";
    g.load_failure = "Model load failed (dv16)";
    g.store_operation = "download_anpr_detector_v16_model";
    g.model_names = {"320p_fp32", "640p_fp32"};
    return g;
  }();
  return g;
}

// The pointers refer to function-local statics, so they stay valid and can be compared by address.
const std::vector<const Generation*>& generations() {
  static const std::vector<const Generation*> all = {&v14_generation(), &v16_generation()};
  return all;
}

const Generation* generation_by_code(std::string_view code) {
  for (const Generation* g : generations()) {
    if (g->code() == code) return g;
  }
  return nullptr;
}

}  // namespace vt::detector
