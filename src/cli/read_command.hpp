#pragma once
// `vt-anpr read`: gather image files, recognise each, print, draw copies, write the JSON file.
#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::cli {

// The image files of a folder: for each accepted suffix, the entries whose name ends with it,
// then those whose name ends with it in upper case, in listing order; names that start with a
// dot are left out.
std::vector<std::filesystem::path> folder_images(const std::filesystem::path& folder);

// The text of the `read --json` file: the rows as a two-space-indented ASCII JSON array.
std::string rows_json(pybind11::handle rows);

void cmd_read(pybind11::handle args);

}  // namespace vt::cli
