#pragma once
// A command line whose first argument is an image path means `read` on that path.
#include <string>
#include <vector>

namespace vt::cli {

// True when the first user argument (argv[1]) is to be read as an image path: it does not begin
// with "-", is no command word, and contains ".", "/", "\" or "*" or names an existing file or
// folder in the working directory.
bool is_image_path_line(const std::vector<std::string>& argv);

// Inserts "read" after the program name when is_image_path_line(argv) holds; true if it did.
bool rewrite_image_path(std::vector<std::string>& argv);

}  // namespace vt::cli
