/*
 * Turns the text output of socket listing tools into pairs of port and pid. Each parser cuts the
 * output into lines and fields, takes the port after the last colon of the local address and skips
 * lines that do not fit. The split functions return views into the text they are given, so that
 * text must outlive them. The parsers may return a port more than once; unique_by_port reduces
 * that to one entry.
 */
#include "daemon/listeners.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/ascii_text.hpp"
#include "common/env.hpp"

namespace vt::daemon {
namespace {

// Besides blank, tab and the line breaks, the ASCII separators 0x1c to 0x1f count as space, as in
// Python's str.split. Bytes of non-ASCII characters do not.
bool is_space(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= 0x09 && u <= 0x0d) || (u >= 0x1c && u <= 0x1f);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The integer after the last ":" of an address field such as "0.0.0.0:8000" or "[::]:8000".
std::optional<long> port_of_address(std::string_view address) {
  // The last colon is the one before the port; an IPv6 address has others ahead of it.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_integer(address.substr(colon + 1));
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // "\r\n" is one break, so "a\r\n\nb" gives "a", "" and "b". Empty lines inside are kept, but a
    // break at the end adds none.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

std::optional<long> parse_integer(std::string_view text) {
  auto value = vt::env::parse_int(text);
  if (!value) return std::nullopt;
  return static_cast<long>(*value);
}

std::vector<Listener> parse_windows_netstat(std::string_view output) {
  std::vector<Listener> entries;
  for (auto line : split_lines(output)) {
    if (!contains(line, "LISTENING")) continue;
    auto fields = split_fields(line);
    auto local = std::find_if(fields.begin(), fields.end(), [](auto f) { return contains(f, ":"); });
    if (local == fields.end()) continue;
    auto port = port_of_address(*local);
    auto pid = parse_integer(fields.back());
    if (port && pid && *port > 0) entries.push_back({*port, *pid});
  }
  return entries;
}

std::optional<long> windows_netstat_owner(std::string_view output, long port) {
  const std::string suffix = std::string(":").append(std::to_string(port));
  for (auto line : split_lines(output)) {
    if (!contains(line, "LISTENING")) continue;
    auto fields = split_fields(line);
    bool match = std::any_of(fields.begin(), fields.end(), [&](std::string_view f) {
      return f.size() >= suffix.size() && f.substr(f.size() - suffix.size()) == suffix;
    });
    // The first matching line settles it: if its last field is no integer, the result is empty and
    // later lines are not tried.
    if (match) return parse_integer(fields.back());
  }
  return std::nullopt;
}

std::vector<Listener> parse_tlnp(std::string_view output,
                                 const std::function<std::optional<long>(std::string_view)>& pid_of_line) {
  std::vector<Listener> entries;
  for (auto line : split_lines(output)) {
    if (!contains(line, "LISTEN")) continue;
    auto fields = split_fields(line);
    // The colon test runs first, and split_fields yields no empty field, so front() has a
    // character to read.
    auto local = std::find_if(fields.begin(), fields.end(),
                              [](auto f) { return contains(f, ":") && f.front() != '('; });
    if (local == fields.end()) continue;
    auto port = port_of_address(*local);
    if (!port || *port <= 0) continue;
    // The caller chooses how a pid is read from the line; a listener whose pid is unknown or 0 is
    // left out.
    auto pid = pid_of_line(line);
    if (pid && *pid != 0) entries.push_back({*port, *pid});
  }
  return entries;
}

std::vector<Listener> parse_lsof(std::string_view output) {
  std::vector<Listener> entries;
  auto lines = split_lines(output);
  // Starts at 1 to skip the heading. Of the columns, field 1 is the pid and field 8 the address,
  // hence the minimum of nine.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = split_fields(lines[i]);
    if (fields.size() < 9) continue;
    auto pid = parse_integer(fields[1]);
    if (!pid || !contains(fields[8], ":")) continue;
    auto port = port_of_address(fields[8]);
    if (port && *port > 0) entries.push_back({*port, *pid});
  }
  return entries;
}

std::optional<long> extract_pid_from_ss_line(std::string_view line) {
  // In users:(("python",pid=1234,fd=6)) this finds 1234, the first process when several share the
  // socket. A "pid=" without digits after it is passed over.
  for (size_t at = line.find("pid="); at != std::string_view::npos; at = line.find("pid=", at + 1)) {
    size_t start = at + 4;
    size_t end = start;
    while (end < line.size() && ascii_is_digit(line[end])) ++end;
    if (end > start) return parse_integer(line.substr(start, end - start));
  }
  auto fields = split_fields(line);
  if (fields.empty()) return std::nullopt;
  // Without a usable "pid=" the last field is read up to its slash, so "1234/python3" gives 1234;
  // with no slash the whole field is tried.
  std::string_view last = fields.back();
  return parse_integer(last.substr(0, last.find('/')));
}

std::vector<Listener> unique_by_port(const std::vector<Listener>& entries) {
  std::vector<Listener> kept;
  std::unordered_set<long> seen;
  for (const auto& entry : entries) {
    // insert reports false for a port already seen, so the first entry wins and the order is kept.
    // A port open on both IPv4 and IPv6 appears once, and a second pid on it is dropped.
    if (seen.insert(entry.port).second) kept.push_back(entry);
  }
  return kept;
}

}  // namespace vt::daemon
