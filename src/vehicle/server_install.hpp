#pragma once
// Installing a prebuilt llama-server into the per-user install folder, the run test, and the
// removal of the install and model folders.
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

// ServerBinInfo: path, variant, tag, note.
json::Json download_server_bin(const LocalSettings& settings, const std::string& variant,
                               const std::optional<std::string>& tag, bool force);

// Downloads the archive at `url` into `dest_dir` (temporary name, length and optional digest
// checked), extracts it there and deletes it.
void download_extract(const std::string& url, const std::string& dest_dir,
                      const std::optional<std::string>& sha256 = std::nullopt);

// The first file called `name` (or name + ".exe") in the tree below `root`, folder before
// sub-folders; nothing when there is none.
std::optional<std::string> find_in_tree(const std::string& root, const std::string& name);

// True when the program that `bin` names runs `--version` with exit status 0 within 30 s; any
// failure, one of `bin` itself included, is false. Only an interruption propagates.
bool server_bin_runs(const std::function<std::string()>& bin);
inline bool server_bin_runs(const std::string& bin) {
  return server_bin_runs([&] { return bin; });
}

// The first OS error met while removing a tree: its errno (0 when nothing resisted) and the entry.
struct RemovalFailure {
  int error = 0;
  std::string path;
};

// Removes the entry at `path`, a folder with everything below it, going on past entries that
// resist: they stay, with the folders that hold them. Returns the first OS error met.
RemovalFailure remove_tree(const std::string& path);

bool rm_path(const std::string& path);
long long dir_size(const std::string& path);

// The bytes that removing the entry at `path` frees: every entry counted as itself, as lstat gives
// it (a link its own size, never followed; a folder what it holds); unreadable entries are skipped.
long long removal_size(const std::string& path);

// RemovalReport: removed (the folder, once it is gone), freed_bytes (its removal_size before the
// removal less what is left of it), dir; and when the folder stayed, error: the OS error that kept it, as
// Python words it ("[Errno 13] Permission denied: 'path'").
json::Json remove_tree_report(const std::string& dir);

}  // namespace vt::vehicle
