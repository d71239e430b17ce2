#pragma once
// The command line of a detached server, and the configuration file and working folder read back
// from a running one.
#include <optional>
#include <string>
#include <vector>

namespace vt::daemon {

// python -u -m vantrel_anpr.server --host H --port P [--config FILE] (the last pair only for a
// non-empty path).
std::vector<std::string> launcher_command(const std::string& python, const std::string& host,
                                          const std::string& port, const std::string& config_path);

// The value of "--config FILE" or "--config=FILE" in a launcher's arguments; a relative path is
// joined to `working_dir` when that is known. Nothing when the arguments name no file.
std::optional<std::string> config_argument(const std::vector<std::string>& args,
                                           const std::optional<std::string>& working_dir);

// The configuration file that the running process `pid` was launched with ("--config" on its
// command line), so that its successor runs on the same settings. Nothing when its command line
// names none or cannot be read (always on Windows).
std::optional<std::string> launch_config_of(long pid);

// The working folder of the running process `pid`, in which its successor starts, so that every
// relative path of its configuration (the history, a relative configuration file) means what it
// meant. Nothing when it cannot be read (always on Windows) or the folder has gone.
std::optional<std::string> working_dir_of(long pid);

}  // namespace vt::daemon
