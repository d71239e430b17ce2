#pragma once
// `model-info` and `version`.
#include <string>

namespace pybind11 {
class handle;
}

namespace vt::cli {

// The text of `model-info` for a package version, every line closed by a line end.
std::string model_info_text(const std::string& version);

void cmd_model_info(pybind11::handle args);
void cmd_version(pybind11::handle args);

}  // namespace vt::cli
