/*
 * Decides whether the first argument is an image path and, if so, inserts the `read` command.
 */
#include "cli/path_rewrite.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cli/command_tree.hpp"

namespace vt::cli {

bool is_image_path_line(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  const std::string& first = argv[1];
  if (!first.empty() && first.front() == '-') return false;
  // Command words always keep their meaning, even when a file of that name exists.
  const auto words = command_words();
  if (std::find(words.begin(), words.end(), first) != words.end()) return false;
  if (first.find_first_of("./\\*") != std::string::npos) return true;
  std::error_code ec;
  // The system call would stop at an embedded NUL and test a shorter name, so such text is refused
  // first.
  if (first.empty() || first.find('\0') != std::string::npos) return false;
  return std::filesystem::exists(std::filesystem::path(first), ec);
}

bool rewrite_image_path(std::vector<std::string>& argv) {
  if (!is_image_path_line(argv)) return false;
  // {"vt-anpr", "photo.jpg"} becomes {"vt-anpr", "read", "photo.jpg"}.
  argv.insert(argv.begin() + 1, "read");
  return true;
}

}  // namespace vt::cli
