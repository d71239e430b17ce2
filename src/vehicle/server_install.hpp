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

bool rm_path(const std::string& path);
long long dir_size(const std::string& path);

// RemovalReport: removed, freed_bytes, dir.
json::Json remove_tree_report(const std::string& dir);

}  // namespace vt::vehicle
