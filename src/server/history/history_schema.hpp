#pragma once
// The history file's tables (detections, watchlist, alerts): their set-up, which also upgrades a
// file made by an earlier version, and whether a file can take them as the server will use it.
#include <optional>
#include <string>

#include "server/history/sqlite_conn.hpp"

namespace vt::history {

// What a history path that exists but is no regular file or folder (a pipe, a device) is refused
// with: SQLite cannot keep a database there ("disk I/O error"), and reading a pipe would take
// another program's data.
inline constexpr const char* kNotARegularFile = "not a regular file";

// Begins a transaction on `conn` and in it creates the tables and indexes that are missing and adds
// the columns that later versions brought; the caller commits it or rolls it back. A table of the
// same name that another program made and that lacks a column of the server's fails it
// (SqliteError "table detections has no column named plates", as an insert would fail). Another
// connection's locks are waited for as the busy time-out waits, a write lock too.
void begin_schema_set_up(Connection& conn);

// Why the existing database file at `path` cannot serve as the history, in SQLite's words, or
// nothing when it can: the set-up is tried in a transaction that is rolled back, so the file is
// left as it was. A lock that another connection holds for longer than the busy time-out fails, as
// the server's own set-up would.
std::optional<std::string> schema_fault(const std::string& path);

}  // namespace vt::history
