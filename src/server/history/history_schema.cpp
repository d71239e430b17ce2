#include "server/history/history_schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::history {
namespace {

constexpr const char* kCreateDetections =
    "CREATE TABLE IF NOT EXISTS detections ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "num_plates INTEGER DEFAULT 0, "
    "plates TEXT, "
    "confidences TEXT, "
    "bboxes TEXT, "
    "processing_time REAL, "
    "detector_time REAL, "
    "ocr_time REAL, "
    "image_path TEXT, "
    "thumbnail_path TEXT, "
    "success INTEGER DEFAULT 1)";

constexpr const char* kCreateWatchlist =
    "CREATE TABLE IF NOT EXISTS watchlist ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "plate TEXT NOT NULL, "
    "label TEXT DEFAULT '', "
    "note TEXT DEFAULT '', "
    "created_at TEXT NOT NULL)";

constexpr const char* kCreateAlerts =
    "CREATE TABLE IF NOT EXISTS alerts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "plate TEXT NOT NULL, "
    "watchlist_label TEXT DEFAULT '', "
    "note TEXT DEFAULT '', "
    "detection_id INTEGER, "
    "confidence REAL, "
    "FOREIGN KEY (detection_id) REFERENCES detections(id))";

// Columns added to files made before they existed; each fails harmlessly when present. Any other
// failure (a locked file past the busy time-out, a read-only or damaged file) is the caller's.
void try_upgrade(Connection& conn, const std::string& statement) {
  try {
    conn.execute(statement);
  } catch (const SqliteError& error) {
    if (std::string_view(error.what()).rfind("duplicate column name", 0) != 0) throw;
  }
}

// The column names of `table`, in their order.
std::vector<std::string> columns_of(Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const Json& row : conn.query("SELECT name FROM pragma_table_info(?)", {table}))
    names.push_back(row.at("name").get<std::string>());
  return names;
}

// The tables and indexes that are missing, and the columns that later versions brought.
void create_tables(Connection& conn) {
  conn.execute(kCreateDetections);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)");
  for (const char* column : {"mmc_data", "detection_confidences"}) {
    try_upgrade(conn, std::string("ALTER TABLE detections ADD COLUMN ") + column + " TEXT");
  }
  conn.execute(kCreateWatchlist);
  try_upgrade(conn, "ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
  conn.execute(kCreateAlerts);
  try_upgrade(conn, "ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
  try_upgrade(conn, "ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)");
}

using TableColumns = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Each table with its columns, as the set-up makes them in a new file.
const TableColumns& new_file_columns() {
  static const TableColumns columns = [] {
    Connection fresh(":memory:");
    create_tables(fresh);
    TableColumns tables;
    const Json names = fresh.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    for (const Json& table : names) {
      const std::string name = table.at("name").get<std::string>();
      tables.emplace_back(name, columns_of(fresh, name));
    }
    return tables;
  }();
  return columns;
}

// The first column that a new file has but the file of `conn` lacks, as SQLite words the failure
// of an insert that names it; nothing when it has them all.
std::optional<std::string> missing_column(Connection& conn) {
  for (const auto& [table, needed] : new_file_columns()) {
    const std::vector<std::string> present = columns_of(conn, table);
    for (const std::string& column : needed) {
      if (std::find(present.begin(), present.end(), column) == present.end())
        return "table " + table + " has no column named " + column;
    }
  }
  return std::nullopt;
}

void set_up_schema(Connection& conn) {
  create_tables(conn);
  if (auto missing = missing_column(conn)) throw SqliteError(SQLITE_ERROR, *missing);
}

}  // namespace

void begin_schema_set_up(Connection& conn) {
  // Deferred first, so that a file already current is only read. Where the file lacks something,
  // the first write comes after reads, and SQLite answers "database is locked" at once if another
  // connection holds the write lock then (waiting from a read lock could deadlock): the set-up
  // starts over with the write lock taken first, which waits as for any lock. Not after a wait
  // that ran out already.
  const auto started = std::chrono::steady_clock::now();
  conn.begin();
  try {
    set_up_schema(conn);
    return;
  } catch (const SqliteError& e) {
    const bool waited_out = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kBusyTimeoutMs);
    if (e.code() != SQLITE_BUSY || waited_out) throw;
  }
  conn.rollback();
  conn.begin_immediate();
  set_up_schema(conn);
}

std::optional<std::string> schema_fault(const std::string& path) {
  std::exception_ptr interrupted;
  try {
    Connection conn(path, false);
    conn.heed_signals(interrupted);
    begin_schema_set_up(conn);  // the connection rolls it all back as it closes
  } catch (const SqliteError& e) {
    if (interrupted) std::rethrow_exception(interrupted);
    return e.what();
  }
  return std::nullopt;
}

}  // namespace vt::history
