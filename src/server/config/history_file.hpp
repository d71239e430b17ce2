#pragma once
// Whether the server can keep its history in a file: what a start would find wrong with it,
// judged before anything is stopped for that start.
#include <optional>
#include <string>

namespace vt::server_config {

// Why the history database at `path` cannot be opened, created or read as the server will, or
// nothing when it can: an existing file is opened as SQLite opens it and its schema is read (a file
// that is not a database, or a damaged one, fails there); a missing one is judged by whether its
// folder can be made and written.
std::optional<std::string> history_file_fault(const std::string& path);

}  // namespace vt::server_config
