#pragma once
// ONNX Runtime execution-provider lists chosen from a back-end word and the providers present.
#include <optional>
#include <string>
#include <vector>

namespace vt::reader {

// Single-pass readers: "cpu" -> CPU; "dml" -> DirectML when present, then CPU; any other word
// (compared exactly) or none -> CUDA when present, DirectML when present, then CPU.
std::vector<std::string> single_pass_providers(const std::optional<std::string>& backend,
                                               const std::vector<std::string>& available);

// First-generation reader: CUDA, DirectML and CPU, each only when present (possibly none).
std::vector<std::string> present_providers(const std::vector<std::string>& available);

}  // namespace vt::reader
