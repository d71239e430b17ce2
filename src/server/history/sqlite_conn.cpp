#include "server/history/sqlite_conn.hpp"

#include <sqlite3.h>

namespace vt::history {
namespace {

[[noreturn]] void raise_sqlite(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(code ? code : rc, message ? message : "unknown error");
}

}  // namespace

std::string placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i ? ",?" : "?";
  return out;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) raise_sqlite(db_, rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) const { raise_sqlite(db_, rc); }

void Statement::bind_all(const std::vector<SqlValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
}

void Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

Json Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    // The store's tables hold texts and numbers only: a BLOB is a text that another program
    // stored as bytes (Python's sqlite3 does so with a bytes value), read as that text.
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
      return data ? std::string(data, size) : std::string();
    }
    case SQLITE_NULL:
    default: return nullptr;
  }
}

Json Statement::row() const {
  Json out = Json::object();
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) out[sqlite3_column_name(stmt_, i)] = column(i);
  return out;
}

Connection::Connection(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(code, message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Connection::~Connection() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void Connection::execute(std::string_view sql, const std::vector<SqlValue>& values) {
  Statement statement(db_, sql);
  statement.bind_all(values);
  statement.run();
}

Json Connection::query(std::string_view sql, const std::vector<SqlValue>& values) {
  Statement statement(db_, sql);
  statement.bind_all(values);
  Json rows = Json::array();
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::int64_t Connection::write(std::string_view sql, const std::vector<SqlValue>& values) {
  begin();
  execute(sql, values);
  const std::int64_t changed = changes();
  commit();
  return changed;
}

std::int64_t Connection::insert(std::string_view sql, const std::vector<SqlValue>& values) {
  write(sql, values);
  return last_insert_rowid();  // a commit leaves the connection's last row id as it was
}

void Connection::begin() { execute("BEGIN"); }

void Connection::commit() {
  if (!sqlite3_get_autocommit(db_)) execute("COMMIT");
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace vt::history
