#pragma once
// Reading the listening TCP sockets of the machine out of the text that the operating system's
// socket tools print: `netstat -ano` (Windows), `ss -tlnp` / `netstat -tlnp` (Linux) and
// `lsof -nP -iTCP -sTCP:LISTEN`.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vt::daemon {

// One listening socket: its TCP port and the id of the process that owns it.
struct Listener {
  long port = 0;
  long pid = 0;
  bool operator==(const Listener&) const = default;
};

// The text's lines (line ends: "\n", "\r\n", "\r").
std::vector<std::string_view> split_lines(std::string_view text);

// The line's fields, separated by runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

// True when the text holds nothing but white space.
bool is_blank(std::string_view text);

// A decimal integer as the host language's int() reads it, or nothing.
std::optional<long> parse_integer(std::string_view text);

// Lines holding "LISTENING": the port after the last ":" of the first field that has one, the
// pid from the last field.
std::vector<Listener> parse_windows_netstat(std::string_view output);

// The pid of the first "LISTENING" line with a field that ends in ":" + port; nothing when there
// is no such line or its last field is no integer.
std::optional<long> windows_netstat_owner(std::string_view output, long port);

// `ss -tlnp` or `netstat -tlnp` output: lines holding "LISTEN", the port from the first field
// with ":" that does not begin with "(", the pid from `pid_of_line` (sockets without an owner
// pid, or pid 0, are left out).
std::vector<Listener> parse_tlnp(std::string_view output,
                                 const std::function<std::optional<long>(std::string_view)>& pid_of_line);

// `lsof -nP -iTCP -sTCP:LISTEN` output: the header line skipped, pid from field 2, port from the
// name in field 9.
std::vector<Listener> parse_lsof(std::string_view output);

// The owner pid of an `ss` line ("pid=N", the first one) or of a `netstat -tlnp` line (the last
// field before its "/").
std::optional<long> extract_pid_from_ss_line(std::string_view line);

// The entries in order, each port kept once (its first entry wins).
std::vector<Listener> unique_by_port(const std::vector<Listener>& entries);

}  // namespace vt::daemon
