#pragma once
// Runs of the operating system's own tools (socket listings, Windows task tools).
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"

namespace vt::daemon {

// Seconds that one tool run may take; a tool that hangs counts as failed.
inline constexpr double kToolTimeout = 10.0;

// Runs the tool with its output captured; nothing when it could not be run to its end (missing,
// timed out, not startable). Ctrl-C still ends the run.
std::optional<proc::Captured> run_tool(const std::vector<std::string>& argv);

}  // namespace vt::daemon
