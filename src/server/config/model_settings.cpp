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

std::string_view generation_code(const vt::detector::Generation& generation) { return generation.code(); }
std::string_view generation_code(const vt::reader::Generation& generation) { return generation.code; }

// "a detector generation ('v14' or 'v16')", from the words of the generations the library knows.
template <class Generation>
std::string generation_requirement(const char* role, const std::vector<const Generation*>& generations) {
  std::string words;
  for (size_t i = 0; i < generations.size(); ++i) {
    if (i > 0) words += i + 1 == generations.size() ? " or " : ", ";
    words += vt::py_repr_text(std::string(generation_code(*generations[i])));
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

// The model name as the loader's factory for the generation setting takes it. The loader takes
// the factory of the generation whose word the setting is, and the v14 one for any other value;
// under such a value, a name that the v14 factory refuses is told as a fault of the generation
// setting, the one that names nothing.
template <class Generation>
std::optional<ModelSettingFault> model_name_fault(const Json& models, const char* version_key, const char* model_key,
                                                  const char* role, const std::vector<const Generation*>& generations,
                                                  const Generation* (*by_code)(std::string_view),
                                                  const Generation& fallback) {
  const std::string* version = text_of(setting(models, version_key));
  const Generation* named = version ? by_code(*version) : nullptr;
  const std::string* name = text_of(setting(models, model_key));
  if (name && (named ? *named : fallback).accepts(*name)) return std::nullopt;
  if (!named) return ModelSettingFault{version_key, generation_requirement(role, generations)};
  return ModelSettingFault{model_key, "a " + std::string(generation_code(*named)) + " " + role + " model name"};
}

}  // namespace

std::optional<ModelSettingFault> model_settings_fault(const Json& models) {
  namespace detector = vt::detector;
  namespace reader = vt::reader;
  if (auto fault = model_name_fault(models, "detector_version", "detector_model", "detector", detector::generations(),
                                    &detector::generation_by_code, detector::v14_generation()))
    return fault;
  const Json& confidence = setting(models, "confidence");
  if (!float_argument(confidence)) {
    return ModelSettingFault{"confidence",
                             vt::json::is_big_integer(confidence) ? "a number that a float can hold" : "a number"};
  }
  if (auto fault =
          model_name_fault(models, "ocr_version", "ocr_model", "reader", reader::generations(),
                           &reader::generation_by_code, reader::generation_v14()))
    return fault;
  if (!text_or_none(setting(models, "region"))) return ModelSettingFault{"region", "text (a region name)"};
  if (!text_or_none(setting(models, "backend"))) {
    return ModelSettingFault{"backend", "text (a back end such as 'cpu')"};
  }
  return std::nullopt;
}

}  // namespace vt::server_config
