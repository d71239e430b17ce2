/*
 * Works on path texts alone and never asks the file system. Joining and taking the parent both go
 * through normalise_path, which lets parent_path cut at the last slash without meeting a trailing
 * or doubled one there.
 */
#include "common/path_text.hpp"

#include <vector>

namespace vt {

std::string normalise_path(std::string_view text) {
  std::string root;
  if (!text.empty() && text[0] == '/') {
    // POSIX keeps exactly two leading slashes as a distinct root; any other number means one.
    root = (text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//" : "/";
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string join_path(std::string_view base, std::string_view part) {
  // Without the test for an empty base, the added slash would turn "x" into the absolute "/x".
  if (base.empty() || (!part.empty() && part[0] == '/')) return normalise_path(part);
  std::string joined(base);
  joined += '/';
  joined.append(part);
  return normalise_path(joined);
}

std::string parent_path(std::string_view text) {
  std::string norm = normalise_path(text);
  if (norm == "/" || norm == "//" || norm == ".") return norm;
  size_t slash = norm.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // For "//a" the last slash belongs to the root, so the root is returned whole; "a/b" also has it
  // at 1 but falls through to "a".
  if (slash == 1 && norm.rfind("//", 0) == 0) return "//";
  return norm.substr(0, slash);
}

}  // namespace vt
