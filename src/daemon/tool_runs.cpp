/*
 * Turns a tool run that throws into an empty result, while an interrupt still reaches the caller.
 */
#include "daemon/tool_runs.hpp"

#include "common/errors.hpp"

namespace vt::daemon {

std::optional<proc::Captured> run_tool(const std::vector<std::string>& argv) {
  try {
    return proc::run_capture(argv, kToolTimeout);
  } catch (...) {
    rethrow_if_interrupt();
    return std::nullopt;
  }
}

}  // namespace vt::daemon
