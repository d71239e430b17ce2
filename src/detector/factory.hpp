#pragma once
// The single-pass detector factory and the module-level helpers of both generations.
#include <string>

#include <pybind11/pybind11.h>

#include "detector/generation.hpp"

namespace vt::detector {

// Checks the model name, resolves the back end, prints the verbose lines and builds the
// back-end class for the resolved word, calling the module's class so that the Python-level
// constructor runs.
pybind11::object make_detector(const Generation& gen, const pybind11::object& model_name,
                               const pybind11::object& backend, const pybind11::object& conf_thres,
                               const pybind11::object& iou_thres);

// One informational console line with the generation's colour and tag.
void console_line(const Generation& gen, const std::string& message);

// Module load: logger severity, TensorRT probe (HAS_TENSORRT), the model store operation and
// `nms` bound by name, and the export list.
void init_detector_module(pybind11::module_& m, const Generation& gen);

}  // namespace vt::detector
