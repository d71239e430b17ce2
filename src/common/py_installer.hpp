#pragma once
// The running interpreter's package installer and its list of installed distributions, as the
// commands that install or upgrade packages need them. The GIL must be held.
#include <string>
#include <vector>

namespace vt::installer {

// The running interpreter's executable (sys.executable) in the file system's byte form.
std::string python_executable();

// The installer's command line: the interpreter, "-m", "pip", then `args`.
std::vector<std::string> command(const std::vector<std::string>& args);

struct Distribution {
  std::string name;     // the metadata's "Name", as written there
  std::string version;  // the metadata's "Version"
};

// Every installed distribution that names itself (importlib.metadata); a failure to read the
// list is raised as Python raised it.
std::vector<Distribution> distributions();

}  // namespace vt::installer
