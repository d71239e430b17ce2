#pragma once
// A thin RAII layer over the sqlite3 C API, with the connection settings of the history file:
// a 5 s busy time-out, rows delivered as ordered records keyed by column name, and values
// always bound as parameters.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_text.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vt::history {

using Json = vt::json::Json;

// How long a connection waits for another writer's lock before it fails with "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Bytes bound as a BLOB.
struct Blob {
  std::string bytes;
};

// A value bound to a "?" marker: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// An error reported by SQLite: its (extended) result code and message. The bindings raise it
// as the matching exception class of Python's sqlite3 module.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extended_code, const std::string& message)
      : std::runtime_error(message), extended_code_(extended_code) {}
  int code() const noexcept { return extended_code_ & 0xff; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int extended_code_;
};

// "?,?,?": `count` markers for an IN (...) list.
std::string placeholders(size_t count);

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds values to the markers in order, starting at the first.
  void bind_all(const std::vector<SqlValue>& values);
  void bind(int index, const SqlValue& value);
  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs the statement to its end.
  void run();
  // The current row as an ordered record keyed by column name.
  Json row() const;
  // One column of the current row. A BLOB reads as its bytes stored as text in that column
  // would read: in a column of integer, real or numeric affinity a number where the bytes spell
  // one, otherwise (and in any other column) the text of its bytes.
  Json column(int index) const;

 private:
  [[noreturn]] void fail(int rc) const;
  // The text as a column of integer or numeric affinity (`real` false) or of real affinity holds it.
  Json with_numeric_affinity(std::string text, bool real) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  mutable sqlite3_stmt* numeric_ = nullptr;  // "SELECT ?", prepared when first needed
};

class Connection {
 public:
  // Opens the database file, with a 5 s busy time-out; creates it when missing unless `create` is
  // false (then a missing file fails to open).
  explicit Connection(const std::string& path, bool create = true);
  // Rolls back an open transaction and closes the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  // Runs one statement with bound values to its end.
  void execute(std::string_view sql, const std::vector<SqlValue>& values = {});
  // Runs one query and returns every row.
  Json query(std::string_view sql, const std::vector<SqlValue>& values = {});

  // Runs one writing statement in a transaction of its own and commits it: the number of rows
  // it changed.
  std::int64_t write(std::string_view sql, const std::vector<SqlValue>& values = {});
  // The same for an INSERT: the id that SQLite gave the new row.
  std::int64_t insert(std::string_view sql, const std::vector<SqlValue>& values);

  // Has the waits for another connection's lock run Python's signal handlers every 100 ms: one
  // that raises (Ctrl-C's KeyboardInterrupt) ends the wait, the statement then fails as busy and
  // `interrupted` holds what the handler raised, for the caller to throw; from then on every wait
  // ends at once.
  void heed_signals(std::exception_ptr& interrupted);

  void begin();
  // Begins a transaction that takes the write lock at once, waiting for it as for any lock.
  void begin_immediate();
  void commit();
  void rollback();
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

 private:
  struct BusyWait;
  // SQLite's busy handler once signals are heeded.
  static int wait_heeding_signals(void* wait, int count);
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_wait_;
};

}  // namespace vt::history
