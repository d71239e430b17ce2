#pragma once
// Whether the server can keep its history in a file: what a start would find wrong with it,
// judged before anything is stopped for that start.
#include <optional>
#include <string>

namespace vt::server_config {

// Why the history database at `path` cannot be opened, created or used as the server will, or
// nothing when it can: an existing file must be a regular one that takes the server's tables
// (vt::history::schema_fault: not a database, damaged, another program's table of the same name
// that lacks the server's columns, locked past the busy time-out); a missing one is judged by
// whether its folder can be made and written.
std::optional<std::string> history_file_fault(const std::string& path);

}  // namespace vt::server_config
