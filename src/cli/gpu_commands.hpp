#pragma once
// `gpu-info` (what ONNX Runtime offers here) and `gpu-setup` (switching the runtime distribution
// of this interpreter's environment), with the installer run that `mmc-setup` shares.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::cli {

void cmd_gpu_info(pybind11::handle args);
void cmd_gpu_setup(pybind11::handle args);

// (supported, reason): whether the target's runtime exists for this system.
std::pair<bool, std::string> gpu_target_supported(const std::string& target);

// Runs the interpreter's installer with `args` (no shell), its output captured; prints the
// command line first and, after a failure, the installer's error text. True on exit status 0.
bool pip_run(const std::vector<std::string>& args);

// Imports (and reloads) the runtime in this process and reports whether the target's provider
// is available, with the closing hints.
void verify_provider(const std::string& target);

}  // namespace vt::cli
