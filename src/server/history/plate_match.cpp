#include "server/history/plate_match.hpp"

namespace vt::history {

std::string normal_form(const std::string& upper_text) {
  std::string out;
  out.reserve(upper_text.size());
  for (char c : upper_text) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

bool normal_forms_match(const std::string& detected, const std::string& entry) {
  if (detected.empty() || entry.empty()) return false;
  // UTF-8 is self-synchronising, so a byte-wise substring is a character-wise substring.
  return detected.find(entry) != std::string::npos || entry.find(detected) != std::string::npos;
}

}  // namespace vt::history
