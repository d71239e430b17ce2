#pragma once
#include <string>

namespace vt::cli {

// The package version as bound by the module (its `__version__`), as text.
std::string package_version();

// "Vantrel ANPR CLI v" followed by the package version.
std::string version_line();

}  // namespace vt::cli
