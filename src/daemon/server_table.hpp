#pragma once
// Console texts of running servers: the uptime in its short form and the table of servers.
#include <string>
#include <vector>

namespace vt::daemon {

// "42s", "5m", "1h 2m", "2h", "1d 1h", "2d": seconds and minutes rounded half to even, hours and
// days counted down. Not-a-number and infinities raise ValueError, as no whole number holds them.
std::string format_uptime(double seconds);

// One row of the table, its values already in their text form.
struct TableRow {
  std::string pid;
  std::string port;
  std::string version;
  std::string uptime;
  bool ours = false;
};

// The whole table as printed: a blank line, the header, one numbered line per row, a blank line
// and the count line (with the mark's legend when a row is marked). Every line ends with "\n".
std::string format_server_table(const std::vector<TableRow>& rows);

}  // namespace vt::daemon
