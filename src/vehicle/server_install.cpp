#include "vehicle/server_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>

#include "common/archive.hpp"
#include "common/atomic_file.hpp"
#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "vehicle/download.hpp"
#include "vehicle/server_lookup.hpp"

namespace fs = std::filesystem;

namespace vt::vehicle {

using json::Json;

namespace {

// Removes a folder on every way out unless released.
struct TreeGuard {
  std::string path;
  ~TreeGuard() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

std::optional<std::string> search(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  std::vector<fs::path> subdirs;
  bool plain = false, exe = false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e2;
    bool is_dir = entry.is_directory(e2);
    std::string file = entry.path().filename().string();
    if (is_dir) {
      if (!entry.is_symlink(e2)) subdirs.push_back(entry.path());
      continue;
    }
    if (file == name) plain = true;
    if (file == name + ".exe") exe = true;
  }
  if (plain) return (dir / name).string();
  if (exe) return (dir / (name + ".exe")).string();
  for (const auto& sub : subdirs)
    if (auto found = search(sub, name)) return found;
  return std::nullopt;
}

// Adds the sizes of the entries below `dir` that are not folders, walking its folders but never a
// link to one. `links_as_themselves`: a link counts its own size (what removing it frees);
// otherwise a link to a file counts that file, and only regular files count (fs::file_size's measure).
void add_sizes(const fs::path& dir, bool links_as_themselves, long long& total) {
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(it->path());
    } else if (links_as_themselves) {
      total += st.st_size;
    } else if ((!S_ISLNK(st.st_mode) || ::stat(it->path().c_str(), &st) == 0) && S_ISREG(st.st_mode)) {
      total += st.st_size;
    }
  }
  for (const auto& sub : subdirs) add_sizes(sub, links_as_themselves, total);
}

// Removes the entry at `path`, a folder with everything below it, going on past entries that
// resist (which stay, with the folders that hold them); `failure` keeps the first OS error met.
// fs::remove_all stops at the first error instead, and names no entry.
void remove_what_can_be_removed(const fs::path& path, RemovalFailure& failure) {
  auto note = [&](const std::error_code& ec, const fs::path& where) {
    if (ec && failure.error == 0) failure = {ec.value(), where.string()};
  };
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return;  // already gone
  note(ec, path);
  if (ec) return;
  if (fs::is_directory(status)) {
    std::vector<fs::path> entries;
    fs::directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    note(ec, path);
    for (const auto& entry : entries) remove_what_can_be_removed(entry, failure);
  }
  fs::remove(path, ec);
  note(ec, path);
}

}  // namespace

RemovalFailure remove_tree(const std::string& path) {
  RemovalFailure failure;
  remove_what_can_be_removed(path, failure);
  return failure;
}

std::optional<std::string> find_in_tree(const std::string& root, const std::string& name) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  return search(root, name);
}

long long dir_size(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return 0;
  long long total = 0;
  add_sizes(path, false, total);
  return total;
}

long long removal_size(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  long long total = 0;
  add_sizes(path, true, total);
  return total;
}

bool rm_path(const std::string& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return false;
  if (fs::is_symlink(status) || fs::is_regular_file(status)) return fs::remove(path, ec) && !ec;
  if (fs::is_directory(status)) {
    remove_tree(path);
    return true;
  }
  return false;
}

Json remove_tree_report(const std::string& dir) {
  // Measured as removed: a link goes as itself, so it counts as itself and its target not at all.
  const long long before = removal_size(dir);
  std::error_code ec;
  const bool present = fs::symlink_status(dir, ec).type() != fs::file_type::not_found;
  RemovalFailure failure;
  if (present) failure = remove_tree(dir);
  const bool gone = fs::symlink_status(dir, ec).type() == fs::file_type::not_found;
  // Only what is no longer there was freed.
  const long long after = gone ? 0 : removal_size(dir);
  Json report = Json::object();
  report["removed"] = present && gone ? Json::array({dir}) : Json::array();
  report["freed_bytes"] = before > after ? before - after : 0;
  report["dir"] = dir;
  if (!gone) {
    // Something stayed; what kept it is the first error met, or else what the last look met.
    if (failure.error == 0) failure = {ec ? ec.value() : EEXIST, dir};
    report["error"] = Error::os(failure.error, failure.path).what();
  }
  return report;
}

bool server_bin_runs(const std::function<std::string()>& bin) {
  try {
    return proc::run_capture({bin(), "--version"}, 30.0).exit_code == 0;
  } catch (...) {
    rethrow_if_interrupt();
    return false;
  }
}

void download_extract(const std::string& url, const std::string& dest_dir,
                      const std::optional<std::string>& sha256) {
  make_dirs(dest_dir);
  std::string name = url.substr(url.rfind('/') + 1);
  std::string archive = (fs::path(dest_dir) / name).string();
  DownloadOptions options;
  options.connect_timeout = 600;
  options.read_timeout = 600;
  options.headers.emplace_back("User-Agent", kUserAgent);
  options.sha256 = sha256;
  download_to_file(url, archive, options);
  try {
    if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
      archive::extract_tar_gz(archive, dest_dir);
    } else if (name.ends_with(".zip")) {
      archive::extract_zip(archive, dest_dir);
    }
  } catch (...) {
    ::unlink(archive.c_str());
    throw;
  }
  ::unlink(archive.c_str());
}

Json download_server_bin(const LocalSettings& settings, const std::string& variant_in,
                         const std::optional<std::string>& tag_in, bool force) {
  // The variant names the build folder: only the known words keep it inside the install folder.
  static const std::vector<std::string> kVariants = {"auto", "cpu", "vulkan", "cuda", "metal"};
  if (std::find(kVariants.begin(), kVariants.end(), variant_in) == kVariants.end())
    raise(ErrorKind::Value, "invalid llama-server variant: " + json::dumps(Json(variant_in)) +
                                " (use auto, cpu, vulkan, cuda or metal)");
  auto [s, arch] = os_arch();
  if (!force) {
    std::string found = find_server_bin(settings, std::nullopt);
    std::error_code ec;
    if (!found.empty() && found != kServerName && fs::exists(found, ec) && server_bin_runs(found)) {
      Json info = Json::object();
      info["path"] = found;
      info["variant"] = "existing";
      info["tag"] = nullptr;
      info["note"] = "already available";
      return info;
    }
  }
  std::string variant = resolve_variant(s, variant_in, gpu_present());
  std::vector<std::string> candidates = variant_candidates(s, variant);

  std::string tag;
  Json release;
  std::string metadata_note;
  if (!tag_in || tag_in->empty()) {
    release = fetch_release(settings.llama_api_latest);
    tag = tag_of(release);
  } else {
    tag = *tag_in;
    if (!valid_tag(tag)) raise(ErrorKind::Value, "invalid llama.cpp release tag: " + json::dumps(Json(tag)));
    try {
      release = fetch_release(release_by_tag_url(settings, tag));
    } catch (const vt::Error& e) {
      metadata_note = std::string("release metadata unavailable (") + e.what() + "); SHA-256 not checked";
    }
  }
  make_dirs(settings.bin_dir);

  std::vector<std::string> failures;
  std::exception_ptr last_error;
  for (const auto& v : candidates) {
    auto [asset, note] = llama_asset(tag, s, arch, v);
    if (!asset) {
      failures.push_back(v + ": " + note);
      continue;
    }
    std::string build = (fs::path(settings.bin_dir) / ("llama-" + tag + "-" + v)).string();
    TreeGuard staging;
    try {
      std::optional<std::string> program = find_in_tree(build, kServerName);
      if (force || !program) {
        // Extract beside the build folder and move it into place only once it holds the program,
        // so that an interrupted install never looks installed.
        staging.path = (fs::path(settings.bin_dir) /
                        (".llama-" + tag + "-" + v + ".partial-" + std::to_string(::getpid())))
                           .string();
        std::error_code ec;
        fs::remove_all(staging.path, ec);
        download_extract(settings.llama_dl_base + "/" + tag + "/" + *asset, staging.path,
                         asset_digest(release, *asset));
        if (!find_in_tree(staging.path, kServerName)) {
          failures.push_back(v + ": llama-server not in archive");
          continue;
        }
        if (const RemovalFailure failure = remove_tree(build); failure.error != 0)
          raise_os_error(failure.error, failure.path);
        std::error_code ec_rename;
        fs::rename(staging.path, build, ec_rename);
        if (ec_rename) raise_os_error(ec_rename.value(), staging.path);
        staging.path.clear();
        program = find_in_tree(build, kServerName);
        if (!program) {
          failures.push_back(v + ": llama-server not in archive");
          continue;
        }
      }
      if (s != "windows") {
        std::error_code ec;
        fs::permissions(*program, static_cast<fs::perms>(0755), ec);
      }
      if (!server_bin_runs(*program)) {
        failures.push_back(v + ": binary failed to run (missing runtime libs?)");
        continue;
      }
      // Replaced as a whole: never written through a link or left half-written.
      replace_file(settings.bin_marker, *program, 0666);
      Json info = Json::object();
      info["path"] = *program;
      info["variant"] = v;
      info["tag"] = tag;
      std::string full_note = note;
      if (!metadata_note.empty()) full_note += (full_note.empty() ? "" : "; ") + metadata_note;
      info["note"] = full_note;
      return info;
    } catch (...) {
      rethrow_if_interrupt();
      last_error = std::current_exception();
      failures.push_back(v + ": " + describe(last_error));
    }
  }
  std::string details;
  for (size_t i = 0; i < failures.size(); ++i) details += (i ? "; " : "") + failures[i];
  const std::string message = "could not obtain llama-server (" + s + "/" + arch +
                              "); build from source and set VANTREL_LLAMA_SERVER. Details: " + details;
  if (!last_error) raise(ErrorKind::Runtime, message);
  // The last error raised by a candidate stays attached as the cause.
  try {
    std::rethrow_exception(last_error);
  } catch (...) {
    raise_from_current(ErrorKind::Runtime, message);
  }
}

}  // namespace vt::vehicle
