#pragma once
// `server detect`: image files sent one by one to a running server, its plates printed.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::cli {

// The paths that a command-line entry names: the matches of its file-name pattern in the folder
// listing's order ("*", "?" and bracket sets within one component; names that begin with a full
// stop only for patterns that do), else the entry itself when something of that name exists,
// else none.
std::vector<std::string> expand_image_entry(const std::string& entry);

void cmd_server_detect(pybind11::handle args);

}  // namespace vt::cli
