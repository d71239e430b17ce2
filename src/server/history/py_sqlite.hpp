#pragma once
// The Python side of the history store's SQLite use: errors raised as the exception classes of
// Python's sqlite3 module, and Python values turned into bound parameters the way that module
// binds them. Include only from pybind11 glue.
#include <pybind11/pybind11.h>

#include "server/history/sqlite_conn.hpp"

namespace vt::history {

// Registers, for the calling extension module, the translator of SqliteError into
// sqlite3.OperationalError, IntegrityError, DatabaseError... (with sqlite_errorcode and
// sqlite_errorname set, as that module sets them).
void register_sqlite_error_translator();

// None, int, float, str, bytes-like as NULL, INTEGER, REAL, TEXT, BLOB (bool binds as an
// integer). Anything else raises sqlite3.ProgrammingError naming the parameter's position;
// an int beyond 64 bits raises OverflowError.
SqlValue to_sql_value(pybind11::handle value, int position);

// to_sql_value for a text that the store itself handed out, such as a watch-list label passed on
// to an alert: a str holding lone surrogates (the store's reading of their three-byte forms in an
// older database's text) binds as those bytes again, where to_sql_value would refuse it.
SqlValue to_stored_text_value(pybind11::handle value, int position);

}  // namespace vt::history
