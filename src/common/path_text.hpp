#pragma once
// Path texts in the form pathlib gives them on POSIX systems (str(Path(...))), so that paths
// written into records and messages read exactly as users of the host language expect.
#include <string>
#include <string_view>

namespace vt {

// str(PurePosixPath(text)): repeated separators and "." parts dropped, no trailing separator,
// "." for an empty path. ".." parts stay, as pathlib keeps them.
std::string normalise_path(std::string_view text);

// str(PurePosixPath(base) / part): an absolute part replaces the base.
std::string join_path(std::string_view base, std::string_view part);

// The folder part of a path text (str(Path(text).parent)).
std::string parent_path(std::string_view text);

}  // namespace vt
