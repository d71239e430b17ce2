#pragma once
// What the GPU commands ask of this machine: the platform's names, ONNX Runtime's providers, the
// CUDA runtime library's version, and the runtime distributions installed side by side.
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::cli {

// The operating system's name as the platform reports it ("Linux", "Windows", "Darwin").
std::string os_name();

// The processor architecture's name, lower-cased ("x86_64", "aarch64").
std::string machine_name();

// onnxruntime, imported (an ImportError propagates).
pybind11::module_ import_runtime();

// The runtime's available execution providers, in its order.
std::vector<std::string> available_providers(const pybind11::module_& runtime);

bool has_provider(const std::vector<std::string>& providers, const std::string& name);

// "12.4" from libcudart.so's cudaRuntimeGetVersion; nothing when the library cannot be loaded
// by that name or does not answer.
std::optional<std::string> cuda_runtime_version();

// The warning about the CPU runtime installed beside the GPU or DirectML one; empty when there
// is none or the installed distributions cannot be listed.
std::string detect_ort_conflict();

}  // namespace vt::cli
