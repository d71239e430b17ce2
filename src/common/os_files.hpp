#pragma once
// Small pieces shared by code that works on files through file descriptors.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// True when something exists at `path` (symbolic links followed), as Python's os.path.exists.
bool path_exists(const std::string& path);

// "[Errno N] <strerror>: '<path>'", the text Python gives an OSError about a file.
std::string os_error_text(int error_number, const std::string& path);

// "[Errno N] <strerror>", the same without a file name.
std::string os_error_text(int error_number);

// The whole content of the regular file at `path` (symbolic links followed), read in chunks with
// Python's signal handlers run between them, so Ctrl-C ends a long read. Anything else (a
// device, a pipe, a folder) is refused before it is opened, as a device or pipe could deliver
// without end or block for ever. Throws the OS error of the step that failed (vt::raise_os_error;
// EISDIR for a folder), vt::Error(OS) when it is another kind of file that is no regular file,
// Value when it holds more than `max_bytes` bytes.
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes);

// Writes all of `data` to `fd`, retrying after signals. Returns 0, or the errno of the write
// that failed.
int write_all(int fd, std::string_view data);

// Writes all of `data` to `fd` at `offset` (pwrite: the file offset stays), retrying after
// signals and short writes. Returns 0, or the errno of the write that failed.
int write_all_at(int fd, std::string_view data, std::int64_t offset);

}  // namespace vt
