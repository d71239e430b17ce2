#pragma once
// The models section as the server's model loading hands it to the detector and reader
// factories, judged the way the factories judge their arguments before they fetch anything.
#include <optional>
#include <string>

#include "server/config/server_config.hpp"

namespace vt::server_config {

// A setting that the factories refuse: its key in the models section and what it must be.
struct ModelSettingFault {
  std::string key;          // "detector_model"
  std::string requirement;  // "a v16 detector model name"
};

// The first setting of the models section that would leave a server without models: a model
// name outside its generation's list (a generation word that names none is taken as v14, as the
// loader takes it, and is the setting named when the v14 list lacks the model), a
// confidence that the detector takes as no number, a region or back end that the reader takes as
// no text. Nothing when the factories take them all. Nothing is fetched or loaded, so what only
// the model files decide (whether the store can fetch them, the regions a v14 or v15 reader
// knows) is left to the load.
std::optional<ModelSettingFault> model_settings_fault(const Json& models);

}  // namespace vt::server_config
