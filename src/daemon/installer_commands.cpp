/*
 * Builds argument lists for pip and picks facts out of name lists and text, running nothing
 * itself. Each argument is an element of its own, so a Python path with spaces stays whole.
 * gpu_runtime compares names only after normal_distribution_name has brought them to one form.
 */
#include "daemon/installer_commands.hpp"

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/py_text.hpp"
#include "daemon/listeners.hpp"

namespace vt::daemon {

std::vector<std::string> upgrade_command(const std::string& python, std::string_view extra) {
  std::vector<std::string> argv = {python, "-m", "pip", "install", "--upgrade", "vantrel-anpr"};
  for (auto item : split_fields(extra)) argv.emplace_back(item);
  return argv;
}

std::vector<std::string> remove_cpu_runtime_command(const std::string& python) {
  return {python, "-m", "pip", "uninstall", "onnxruntime", "-y"};
}

std::vector<std::string> reinstall_command(const std::string& python, const std::string& distribution) {
  return {python, "-m", "pip", "install", "--force-reinstall", distribution};
}

std::string normal_distribution_name(std::string_view name) {
  std::string normal;
  bool in_separator = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      in_separator = true;
      continue;
    }
    // The dash is written only once another character follows, so "ONNX_.Runtime-" gives
    // "onnx-runtime": the inner run becomes one dash and the trailing one is dropped.
    if (in_separator) normal += '-';
    in_separator = false;
    normal += ascii_lower(c);
  }
  return normal;
}

std::optional<std::string> gpu_runtime(const std::vector<std::string>& installed) {
  std::vector<std::string> names;
  for (const auto& name : installed) names.push_back(normal_distribution_name(name));
  // The order of this list decides, not that of the installed names.
  for (const char* runtime : {"onnxruntime-gpu", "onnxruntime-directml"}) {
    if (std::find(names.begin(), names.end(), runtime) != names.end()) return std::string(runtime);
  }
  return std::nullopt;
}

std::vector<std::string> last_lines(std::string_view text, size_t count) {
  std::string stripped = py_strip(text);
  if (stripped.empty()) return {};
  auto lines = split_lines(stripped);
  // With 7 lines and a count of 5, first is 2; with 3 lines it is 0 and all are returned. The
  // lines are views into stripped, so the result copies them.
  size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<std::string>(lines.begin() + static_cast<long>(first), lines.end());
}

}  // namespace vt::daemon
