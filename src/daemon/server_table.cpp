#include "daemon/server_table.hpp"

#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "common/number_text.hpp"

namespace vt::daemon {
namespace {

// A whole number held in a double, written out in full as plain decimal digits.
std::string whole_number(double value) {
  return fixed(value + 0.0, 0);  // + 0.0 turns -0 into 0
}

// Characters, not bytes, count for the column widths.
size_t text_width(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

void append_padded(std::string& line, const std::string& text, size_t width) {
  line += text;
  size_t have = text_width(text);
  if (have < width) line.append(width - have, ' ');
}

std::string table_line(const std::string& number, const TableRow& row) {
  std::string line = "  ";
  append_padded(line, number, 3);
  for (auto [text, width] : {std::pair{&row.pid, 8}, {&row.port, 7}, {&row.version, 10}, {&row.uptime, 10}}) {
    line += ' ';
    append_padded(line, *text, static_cast<size_t>(width));
  }
  return line;
}

}  // namespace

std::string format_uptime(double s) {
  if (std::isnan(s)) vt::raise(ErrorKind::Value, "cannot convert float NaN to integer");
  if (std::isinf(s)) vt::raise(ErrorKind::Value, "cannot convert float infinity to integer");
  if (s < 60) return whole_number(std::nearbyint(s)) + "s";
  if (s < 3600) return whole_number(std::nearbyint(s / 60)) + "m";
  if (s < 86400) {
    double h = std::floor(s / 3600);
    double m = std::floor(std::fmod(s, 3600) / 60);
    return m != 0 ? whole_number(h) + "h " + whole_number(m) + "m" : whole_number(h) + "h";
  }
  double d = std::floor(s / 86400);
  double h = std::floor(std::fmod(s, 86400) / 3600);
  return h != 0 ? whole_number(d) + "d " + whole_number(h) + "h" : whole_number(d) + "d";
}

std::string format_server_table(const std::vector<TableRow>& rows) {
  std::string out = "\n";
  out += table_line("#", {"PID", "Port", "Version", "Uptime", false});
  out += '\n';
  bool any_ours = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TableRow& row = rows[i];
    any_ours = any_ours || row.ours;
    out += table_line(std::to_string(i + 1), row);
    out += row.ours ? " * (current)\n" : " \n";
  }
  out += '\n';
  out += std::to_string(rows.size());
  out += " ANPR server(s) running.";
  if (any_ours) out += " * = matches current config.";
  out += '\n';
  return out;
}

}  // namespace vt::daemon
