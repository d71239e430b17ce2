#include "server/config/history_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_files.hpp"
#include "common/path_text.hpp"

namespace vt::server_config {
namespace {

// How long the read of the schema waits for another connection's write to end; a lock held past it
// leaves the file judged by what the system says of it.
constexpr int kBusyWaitMs = 1000;

// The errno with which the server would fail to create a missing file at `path` (it creates the
// missing folders, then the file), or 0.
int folder_fault(const std::string& path) {
  struct stat info {};
  for (std::string folder = vt::parent_path(path);; folder = vt::parent_path(folder)) {
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return ENOTDIR;
      return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT) return errno;
    if (vt::parent_path(folder) == folder) return 0;
  }
}

// SQLite's message for an existing file whose header or schema does not read, or nothing.
std::optional<std::string> sqlite_fault(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-write, as the server opens it, so that a journal left by a crash is rolled back as the
  // server would rather than taken for a fault; never created here.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyWaitMs);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  std::optional<std::string> fault;
  const int primary = rc & 0xff;
  if (rc != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED)
    fault = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  return fault;
}

}  // namespace

std::optional<std::string> history_file_fault(const std::string& text) {
  const std::string path = vt::normalise_path(text);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return vt::os_error_text(EISDIR);
    if (::access(path.c_str(), R_OK | W_OK) != 0) return vt::os_error_text(errno);
    // Only a regular file is read: opening a pipe would wait for a writer.
    return S_ISREG(info.st_mode) ? sqlite_fault(path) : std::nullopt;
  }
  if (errno != ENOENT) return vt::os_error_text(errno);
  if (const int error = folder_fault(path)) return vt::os_error_text(error);
  return std::nullopt;
}

}  // namespace vt::server_config
