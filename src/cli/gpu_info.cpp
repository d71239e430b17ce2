/*
 * Prints a report on the image library, the ONNX Runtime backends and what to install for missing
 * ones. cmd_gpu_info creates one Backends record and passes it to the probes in turn; each prints
 * its own lines and sets its flag on success. The summary and the tips read those flags, so the
 * probes must run first. The CUDA, DirectML and TensorRT probes turn ordinary failures into a
 * printed line, so the report goes on after them.
 */
#include "cli/gpu_commands.hpp"

#include <opencv2/core/utility.hpp>

#include "cli/gpu_probes.hpp"
#include "cli/version_text.hpp"
#include "cli/py_util.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

struct Backends {
  bool cpu = false;
  bool cuda = false;
  bool directml = false;
  bool tensorrt = false;
};

// Runs one guarded probe: any ordinary failure prints `failure_line` instead.
template <typename Probe>
void guarded(const char* failure_line, Probe probe) {
  try {
    probe();
  } catch (...) {
    // Must come before the failure line, so that an interrupt leaves the report instead of reading
    // as a failed probe.
    rethrow_if_interrupt();
    print_line(failure_line);
  }
}

// The version of an optional module, or nothing when it cannot be loaded or read.
std::optional<std::string> module_version(const char* name) {
  try {
    return py_args::text(py::module_::import(name).attr("__version__"));
  } catch (...) {
    rethrow_if_interrupt();
    return std::nullopt;
  }
}

void probe_cpu(Backends& ready) {
  py::module_ runtime;
  try {
    runtime = import_runtime();
  } catch (py::error_already_set& e) {
    // Only a failed import counts as not installed; another error raised while the runtime loads
    // ends the report.
    if (!e.matches(PyExc_ImportError)) throw;
    print_line("\u274c CPU (ONNX Runtime not installed)");
    return;
  }
  // Set before the version is read, so a runtime without a readable __version__ still counts as
  // ready and is printed without a number.
  ready.cpu = true;
  std::string suffix;
  try {
    suffix = " " + py_args::text(runtime.attr("__version__"));
  } catch (...) {
    rethrow_if_interrupt();
  }
  print_line("\u2705 CPU (ONNX Runtime" + suffix + ")");
}

void probe_cuda(Backends& ready) {
  guarded("\u274c CUDA (Cannot check)", [&] {
    // A failed import is caught by guarded, so without onnxruntime the line reads Cannot check
    // rather than Not available.
    if (!has_provider(available_providers(import_runtime()), "CUDAExecutionProvider")) {
      print_line("\u274c CUDA (Not available)");
      return;
    }
    // The provider list alone decides the flag. When the CUDA library gives no version, only the
    // version text is dropped.
    ready.cuda = true;
    auto version = cuda_runtime_version();
    print_line("\u2705 CUDA" + (version ? " (CUDA " + *version + ")" : std::string()) +
               " (GPU acceleration available)");
  });
}

void probe_directml(Backends& ready) {
  guarded("\u274c DirectML (Cannot check)", [&] {
    // Tested first, so that the runtime is not imported here on other systems.
    if (os_name() != "Windows") {
      print_line("\u26a0\ufe0f  DirectML (Windows only)");
      return;
    }
    if (has_provider(available_providers(import_runtime()), "DmlExecutionProvider")) {
      ready.directml = true;
      print_line("\u2705 DirectML (Windows GPU acceleration)");
    } else {
      print_line("\u274c DirectML (Not available on Windows)");
    }
  });
}

void probe_tensorrt(Backends& ready) {
  guarded("\u274c TensorRT (Cannot check)", [&] {
    if (has_provider(available_providers(import_runtime()), "TensorrtExecutionProvider")) {
      ready.tensorrt = true;
      auto version = module_version("tensorrt");
      print_line(version ? "\u2705 TensorRT " + *version + " (NVIDIA optimization)" : "\u2705 TensorRT (NVIDIA optimization)");
      return;
    }
    print_line("\u274c TensorRT (Not available)");
    // The tensorrt Python package and the runtime's provider are separate things, so the package
    // can be present although the provider is not; this case gets its own hint.
    if (auto version = module_version("tensorrt")) {
      print_line("   \u26a0\ufe0f  TensorRT " + *version + " installed but not in ONNX Runtime");
      print_line("   \U0001f4a1 Install: pip install onnxruntime-gpu");
    }
  });
}

}  // namespace

void cmd_gpu_info(py::handle) {
  print_line("Vantrel ANPR System Information");
  print_line(std::string(50, '='));
  print_line("\n\U0001f4e6 Package Version: " + package_version());
  print_line("\n\U0001f4ca Image Backend:");
  print_line(std::string(40, '-'));
  print_line("OpenCV: " + cv::getVersionString());
  print_line("\n\U0001f680 Model Backend Support (V14\u2013V16):");
  print_line(std::string(40, '-'));

  Backends ready;
  probe_cpu(ready);
  probe_cuda(ready);
  probe_directml(ready);
  probe_tensorrt(ready);

  print_line("\n\U0001f4cb Summary:");
  print_line(std::string(40, '-'));
  print_line("Available models: V16 (recommended), V15, V14");
  std::string names;
  // The order of the pairs is the order of the printed list: with cpu and cuda set, names becomes
  // "cpu, cuda".
  for (const auto& [name, on] : {std::pair{"cpu", ready.cpu}, std::pair{"cuda", ready.cuda},
                                 std::pair{"directml", ready.directml}, std::pair{"tensorrt", ready.tensorrt}}) {
    if (!on) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  print_line(names.empty() ? "\u26a0\ufe0f  No backends available - install onnxruntime" : "Backends ready: " + names);

  print_line("\n\U0001f4a1 Tips:");
  if (!ready.cpu) print_line("\u2022 Install onnxruntime: pip install onnxruntime");
  // This looks at installed distributions, not at the flags, so the warning can appear even when
  // the probes succeeded.
  const std::string conflict = detect_ort_conflict();
  if (!conflict.empty()) {
    print_line("\u26a0\ufe0f  " + conflict);
    print_line("   Fix: vt-anpr gpu-setup cuda");
  }
  if (os_name() == "Windows" && !ready.directml) print_line("\u2022 For DirectML: vt-anpr gpu-setup directml");
}

}  // namespace vt::cli
