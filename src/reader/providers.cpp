/*
 * Builds provider lists in order of preference, which is how ONNX Runtime reads them.
 * single_pass_providers() adds CPU without checking for it, so its list is never empty, whereas
 * present_providers() filters every name.
 */
#include "reader/providers.hpp"

#include <algorithm>

namespace vt::reader {
namespace {

constexpr const char* kCuda = "CUDAExecutionProvider";
constexpr const char* kDml = "DmlExecutionProvider";
constexpr const char* kCpu = "CPUExecutionProvider";

bool has(const std::vector<std::string>& available, const char* name) {
  return std::find(available.begin(), available.end(), name) != available.end();
}

}  // namespace

std::vector<std::string> single_pass_providers(const std::optional<std::string>& backend,
                                               const std::vector<std::string>& available) {
  std::vector<std::string> list;
  if (backend && *backend == "cpu") return {kCpu};
  if (backend && *backend == "dml") {
    if (has(available, kDml)) list.emplace_back(kDml);
    list.emplace_back(kCpu);
    return list;
  }
  if (has(available, kCuda)) list.emplace_back(kCuda);
  if (has(available, kDml)) list.emplace_back(kDml);
  list.emplace_back(kCpu);
  return list;
}

std::vector<std::string> present_providers(const std::vector<std::string>& available) {
  std::vector<std::string> list;
  // The order comes from this list and not from `available`: CPU, CUDA there still gives CUDA, CPU
  // here.
  for (const char* name : {kCuda, kDml, kCpu}) {
    if (has(available, name)) list.emplace_back(name);
  }
  return list;
}

}  // namespace vt::reader
