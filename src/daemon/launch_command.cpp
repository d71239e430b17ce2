/*
 * Writes a server's command line and reads settings back from a running one. launch_config_of
 * hands the process's arguments and working folder to config_argument, which finds the last
 * --config and joins a relative path to that folder.
 */
#include "daemon/launch_command.hpp"

#include "daemon/module_calls.hpp"
#include "daemon/process_control.hpp"

namespace vt::daemon {

std::vector<std::string> launcher_command(const std::string& python, const std::string& host,
                                          const std::string& port, const std::string& config_path) {
  std::vector<std::string> argv = {python, "-u", "-m", "vantrel_anpr.server", "--host", host, "--port", port};
  if (!config_path.empty()) {
    argv.push_back("--config");
    argv.push_back(config_path);
  }
  return argv;
}

std::optional<std::string> config_argument(const std::vector<std::string>& args,
                                           const std::optional<std::string>& working_dir) {
  static const std::string kOption = "--config";
  std::optional<std::string> found;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    // Taking the value with ++i keeps it from being read as an option itself. A --config at the
    // very end has no value and is passed over.
    if (args[i] == kOption && i + 1 < args.size()) {
      found = args[++i];
    } else if (args[i].rfind(kOption + "=", 0) == 0) {
      found = args[i].substr(kOption.size() + 1);
    }
  }
  // An empty last value gives nothing, even if an earlier one named a file.
  if (!found || found->empty()) return std::nullopt;
  // "conf.yaml" under "/srv/app" becomes "/srv/app/conf.yaml"; with no known folder it stays
  // relative.
  if (found->front() != '/' && working_dir && !working_dir->empty()) {
    std::string base = *working_dir;
    if (base.back() != '/') base += '/';
    return base + *found;
  }
  return found;
}

std::optional<std::string> launch_config_of(long pid) {
  if (current_platform() == Platform::Windows) return std::nullopt;
  return config_argument(process_arguments(pid), process_working_dir(pid));
}

std::optional<std::string> working_dir_of(long pid) {
  if (current_platform() == Platform::Windows) return std::nullopt;
  return live_working_dir(pid);
}

}  // namespace vt::daemon
