#pragma once
// Back-end words of the single-pass detectors and how a requested word resolves against what
// the machine offers (ONNX Runtime's providers and the TensorRT runtime).
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::detector {

// Probes afresh: "cpu", then "dml" and "cuda" when ONNX Runtime offers their providers, then
// "trt" when `has_tensorrt`, else "trt_onnx" when ONNX Runtime offers its TensorRT provider.
// A failure while probing ends it silently with the list built so far.
std::vector<std::string> detect_available_backends(bool has_tensorrt);

// Resolves a requested back end (text, none or anything else) against the probed list.
std::string get_best_backend(const pybind11::handle& requested, bool has_tensorrt);

// Module load: ONNX Runtime's default logger severity 3 (left alone when the runtime lacks it),
// then the TensorRT probe: true when the TensorRT runtime, the CUDA driver bindings and their
// automatic initialisation all import; false on an import failure (other failures propagate).
bool load_runtime_support();

}  // namespace vt::detector
