#pragma once
// Small pieces shared by code that works on files through file descriptors.
#include <string>
#include <string_view>

namespace vt {

// True when something exists at `path` (symbolic links followed), as Python's os.path.exists.
bool path_exists(const std::string& path);

// "[Errno N] <strerror>: '<path>'", the text Python gives an OSError about a file.
std::string os_error_text(int error_number, const std::string& path);

// "[Errno N] <strerror>", the same without a file name.
std::string os_error_text(int error_number);

// Writes all of `data` to `fd`, retrying after signals. Returns 0, or the errno of the write
// that failed.
int write_all(int fd, std::string_view data);

}  // namespace vt
