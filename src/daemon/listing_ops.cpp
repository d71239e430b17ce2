// Listening sockets of the machine as (port, pid) pairs, from the operating system's tools.
#include "common/errors.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/tool_runs.hpp"

namespace vt::daemon {
namespace {

// An empty optional, a nonzero exit code or output of nothing but white space counts as no answer,
// which sends list_listening_ports on to its next tool.
bool printed_something(const std::optional<proc::Captured>& run) {
  return run && run->exit_code == 0 && !is_blank(run->out);
}

void append(std::vector<Listener>& to, const std::vector<Listener>& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

// An exception that rethrow_if_interrupt lets pass ends the search quietly: callers then get what
// was gathered so far, possibly an empty list.
std::vector<Listener> list_listening_ports() {
  std::vector<Listener> entries;
  try {
    Platform platform = current_platform();
    if (platform == Platform::Windows) {
      if (auto run = run_tool({"netstat", "-ano"})) entries = parse_windows_netstat(run->out);
    } else if (platform == Platform::Darwin) {
      append(entries, call::lsof_listeners());
    } else {
      // ss first; netstat when ss is missing, fails, hangs or prints nothing; lsof after both.
      auto run = run_tool({"ss", "-tlnp"});
      if (!printed_something(run)) run = run_tool({"netstat", "-tlnp"});
      if (printed_something(run)) {
        entries = parse_tlnp(run->out, extract_pid_from_ss_line);
      } else {
        append(entries, call::lsof_listeners());
      }
    }
  } catch (...) {
    rethrow_if_interrupt();
  }
  // One port can show up in several rows, for instance once for IPv4 and once for IPv6. Of (8000,
  // 12) and (8000, 15) only (8000, 12) stays.
  return unique_by_port(entries);
}

std::vector<Listener> lsof_listeners() {
  auto run = run_tool({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"});
  if (!run || run->exit_code != 0) return {};
  return parse_lsof(run->out);
}

// The scan follows list order, so with (8000, 7) and (9000, 7) pid 7 gives 8000.
std::optional<long> port_for_pid(long pid) {
  for (const auto& entry : call::list_listening_ports()) {
    if (entry.pid == pid) return entry.port;
  }
  return std::nullopt;
}

std::optional<long> find_pid_on_port(long port) {
  try {
    // Windows searches the raw netstat text for the one port; the other platforms look through the
    // list.
    if (current_platform() == Platform::Windows) {
      auto run = run_tool({"netstat", "-ano"});
      return run ? windows_netstat_owner(run->out, port) : std::nullopt;
    }
    for (const auto& entry : call::list_listening_ports()) {
      if (entry.port == port) return entry.pid;
    }
  } catch (...) {
    rethrow_if_interrupt();
  }
  return std::nullopt;
}

}  // namespace vt::daemon
