#include "server/config/model_settings.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "common/number_text.hpp"
#include "common/py_text.hpp"
#include "detector/generation.hpp"
#include "reader/generation.hpp"

namespace vt::server_config {
namespace {

const Json& setting(const Json& models, const char* key) {
  static const Json kAbsent;
  auto it = models.find(key);
  return it == models.end() ? kAbsent : *it;
}

const std::string* text_of(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// "a detector generation ('v14' or 'v16')", from the words of the generations the library knows.
std::string generation_requirement(const char* role, const std::vector<std::string_view>& codes) {
  std::string words;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) words += i + 1 == codes.size() ? " or " : ", ";
    words += vt::py_repr_text(std::string(codes[i]));
  }
  return std::string("a ") + role + " generation (" + words + ")";
}

// What the detector's float threshold takes, as its bound constructor converts it: an int or a
// float that a double holds (true and false too, as Python's float() takes them); no text and no
// none.
bool float_argument(const Json& value) {
  if (value.is_number() || value.is_boolean()) return true;
  if (!vt::json::is_big_integer(value)) return false;
  auto number = vt::parse_c_double(vt::json::big_integer_digits(value));
  return number && std::isfinite(*number);
}

// The reader takes its region and back end as text or none.
bool text_or_none(const Json& value) { return value.is_string() || value.is_null(); }

// The model name as the generation's factory checks it (a text of its list).
template <class Generation>
bool named_model(const Json& value, const Generation& generation) {
  const std::string* name = text_of(value);
  return name && generation.accepts(*name);
}

}  // namespace

std::optional<ModelSettingFault> model_settings_fault(const Json& models) {
  namespace detector = vt::detector;
  namespace reader = vt::reader;
  // The loader takes the factory of the generation whose word the setting is; a word that names
  // no generation is refused here, although the loader would fall back to the v14 factory.
  const std::string* detector_version = text_of(setting(models, "detector_version"));
  const detector::Generation* detector_generation =
      detector_version ? detector::generation_by_code(*detector_version) : nullptr;
  if (!detector_generation) {
    std::vector<std::string_view> codes;
    for (const detector::Generation* g : detector::generations()) codes.push_back(g->code());
    return ModelSettingFault{"detector_version", generation_requirement("detector", codes)};
  }
  if (!named_model(setting(models, "detector_model"), *detector_generation)) {
    return ModelSettingFault{"detector_model",
                             "a " + std::string(detector_generation->code()) + " detector model name"};
  }
  const Json& confidence = setting(models, "confidence");
  if (!float_argument(confidence)) {
    return ModelSettingFault{"confidence",
                             vt::json::is_big_integer(confidence) ? "a number that a float can hold" : "a number"};
  }
  const std::string* ocr_version = text_of(setting(models, "ocr_version"));
  const reader::Generation* reader_generation = ocr_version ? reader::generation_by_code(*ocr_version) : nullptr;
  if (!reader_generation) {
    std::vector<std::string_view> codes;
    for (const reader::Generation* g : reader::generations()) codes.push_back(g->code);
    return ModelSettingFault{"ocr_version", generation_requirement("reader", codes)};
  }
  if (!named_model(setting(models, "ocr_model"), *reader_generation)) {
    return ModelSettingFault{"ocr_model", "a " + std::string(reader_generation->code) + " reader model name"};
  }
  if (!text_or_none(setting(models, "region"))) return ModelSettingFault{"region", "text (a region name)"};
  if (!text_or_none(setting(models, "backend"))) {
    return ModelSettingFault{"backend", "text (a back end such as 'cpu')"};
  }
  return std::nullopt;
}

}  // namespace vt::server_config
