#include "server/history/sqlite_conn.hpp"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

#include "common/signal_wait.hpp"

namespace vt::history {
namespace {

[[noreturn]] void raise_sqlite(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(code ? code : rc, message ? message : "unknown error");
}

// The type affinity of a column declared as `declared`, by SQLite's rules in their order; nothing
// for a result that is no table column.
enum class Affinity { None, Integer, Text, Blob, Real, Numeric };

Affinity affinity_of(const char* declared) {
  if (!declared) return Affinity::None;
  std::string type(declared);
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto has = [&](const char* part) { return type.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
  if (has("BLOB") || type.empty()) return Affinity::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

// A real that holds a whole number strictly inside the 64-bit range, as SQLite's integer
// affinity takes it.
std::optional<std::int64_t> whole_real(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!(value > -kTwoTo63 && value < kTwoTo63) || std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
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

Statement::~Statement() {
  sqlite3_finalize(numeric_);
  sqlite3_finalize(stmt_);
}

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
    // The store's tables hold texts and numbers only: a BLOB is a value that another program
    // stored as bytes (Python's sqlite3 does so with a bytes value), read as SQLite reads the
    // same bytes stored as text in that column.
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      std::string text = data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
      const Affinity affinity = affinity_of(sqlite3_column_decltype(stmt_, index));
      if (affinity != Affinity::Integer && affinity != Affinity::Real && affinity != Affinity::Numeric) return text;
      return with_numeric_affinity(std::move(text), affinity == Affinity::Real);
    }
    case SQLITE_NULL:
    default: return nullptr;
  }
}

Json Statement::with_numeric_affinity(std::string text, bool real) const {
  // SQLite's own reading of a number decides, so that the value is the one the column would hold
  // had the text been stored: a well-formed number, blanks around it allowed, and nothing else.
  if (!numeric_) {
    const int rc = sqlite3_prepare_v2(db_, "SELECT ?", -1, &numeric_, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }
  sqlite3_reset(numeric_);
  int rc = sqlite3_bind_text64(numeric_, 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  rc = sqlite3_step(numeric_);
  if (rc != SQLITE_ROW) fail(rc);
  sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(numeric_, 0));
  if (!value) throw SqliteError(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  const int type = sqlite3_value_numeric_type(value);
  const std::int64_t integer = sqlite3_value_int64(value);
  const double number = sqlite3_value_double(value);
  sqlite3_value_free(value);
  sqlite3_reset(numeric_);
  sqlite3_clear_bindings(numeric_);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return text;
  // A column of integer, real or numeric affinity keeps a whole real as an integer, and one of
  // real affinity gives every value back as a real.
  std::optional<std::int64_t> whole = type == SQLITE_INTEGER ? std::optional(integer) : whole_real(number);
  if (real) return whole ? static_cast<double>(*whole) : number;
  if (whole) return *whole;
  return number;
}

Json Statement::row() const {
  Json out = Json::object();
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) out[sqlite3_column_name(stmt_, i)] = column(i);
  return out;
}

Connection::Connection(const std::string& path, bool create) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
  if (rc != SQLITE_OK) {
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(code, message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

struct Connection::BusyWait {
  std::exception_ptr* interrupted;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point checked;
};

// Waits as the busy time-out would, in short sleeps, running Python's signal handlers every
// kSignalCheckInterval.
int Connection::wait_heeding_signals(void* arg, int count) {
  auto& wait = *static_cast<BusyWait*>(arg);
  if (*wait.interrupted) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait.since = wait.checked = now;
  if (now - wait.since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  if (now - wait.checked >= vt::kSignalCheckInterval) {
    wait.checked = now;
    try {
      vt::check_signals();
    } catch (...) {
      *wait.interrupted = std::current_exception();
      return 0;
    }
  }
  sqlite3_sleep(10);
  return 1;
}

void Connection::heed_signals(std::exception_ptr& interrupted) {
  busy_wait_ = std::make_unique<BusyWait>(BusyWait{&interrupted, {}, {}});
  sqlite3_busy_handler(db_, &wait_heeding_signals, busy_wait_.get());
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

void Connection::begin_immediate() { execute("BEGIN IMMEDIATE"); }

void Connection::rollback() {
  if (!sqlite3_get_autocommit(db_)) execute("ROLLBACK");
}

void Connection::commit() {
  if (!sqlite3_get_autocommit(db_)) execute("COMMIT");
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace vt::history
