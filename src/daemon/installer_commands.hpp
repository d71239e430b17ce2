#pragma once
// The package installer's command lines of the upgrade, and what the upgrade reads of its runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::daemon {

// python -m pip install --upgrade vantrel-anpr, then the items of `extra` split at white space.
std::vector<std::string> upgrade_command(const std::string& python, std::string_view extra);

// python -m pip uninstall onnxruntime -y
std::vector<std::string> remove_cpu_runtime_command(const std::string& python);

// python -m pip install --force-reinstall <distribution>
std::vector<std::string> reinstall_command(const std::string& python, const std::string& distribution);

// A distribution name in its normal form: lower case, runs of "-", "_" and "." as one "-".
std::string normal_distribution_name(std::string_view name);

// The GPU runtime among installed distributions (names in any form): "onnxruntime-gpu", else
// "onnxruntime-directml", else nothing.
std::optional<std::string> gpu_runtime(const std::vector<std::string>& installed);

// The last `count` lines of the text with surrounding white space stripped.
std::vector<std::string> last_lines(std::string_view text, size_t count);

}  // namespace vt::daemon
