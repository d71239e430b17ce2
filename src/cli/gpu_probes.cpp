/*
 * Answers questions about the machine for the GPU commands. Platform names, providers and
 * installed distributions are read through Python, while the CUDA version comes straight from the
 * shared library. No result is stored here, but imported modules and the CUDA library stay loaded
 * in the process.
 */
#include "cli/gpu_probes.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/py_installer.hpp"

namespace py = pybind11;

namespace vt::cli {

std::string os_name() { return py_args::text(py::module_::import("platform").attr("system")()); }

std::string machine_name() {
  return py_args::text(py::module_::import("platform").attr("machine")().attr("lower")());
}

py::module_ import_runtime() { return py::module_::import("onnxruntime"); }

std::vector<std::string> available_providers(const py::module_& runtime) {
  std::vector<std::string> names;
  for (py::handle name : runtime.attr("get_available_providers")()) names.push_back(py_args::text(name));
  return names;
}

bool has_provider(const std::vector<std::string>& providers, const std::string& name) {
  return std::find(providers.begin(), providers.end(), name) != providers.end();
}

std::optional<std::string> cuda_runtime_version() {
  // Kept loaded once opened: unloading a GPU runtime is not safe.
  void* library = ::dlopen("libcudart.so", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  using GetVersion = int (*)(std::int32_t*);
  auto get_version = reinterpret_cast<GetVersion>(::dlsym(library, "cudaRuntimeGetVersion"));
  std::int32_t version = 0;
  // The null test must stay first, since the call goes through that pointer. A non-zero return
  // means the query failed.
  if (!get_version || get_version(&version) != 0) return std::nullopt;
  // A version of 12040 gives 12040 / 1000 = 12 and 40 / 10 = 4, so the text is "12.4".
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
}

std::string detect_ort_conflict() {
  std::set<std::string> names;
  try {
    for (const auto& dist : installer::distributions()) names.insert(py_args::text(py::str(dist.name).attr("lower")()));
  } catch (...) {
    rethrow_if_interrupt();
    return "";
  }
  // Without the CPU package there is no warning, even if the GPU and DirectML packages are both
  // present. With all three installed, the GPU message wins because its test comes first.
  if (!names.count("onnxruntime")) return "";
  if (names.count("onnxruntime-gpu"))
    return "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may be hidden";
  if (names.count("onnxruntime-directml"))
    return "Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML provider may be hidden";
  return "";
}

}  // namespace vt::cli
