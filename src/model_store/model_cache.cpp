/*
 * Fetches model files over HTTP into a per-user folder and decides on each call whether the copy
 * there will do. A missing or empty copy needs a HEAD reply and then a download; an existing one
 * is compared by its date stamp or, without a stamp, by size. New content goes through a partial
 * file that replaces the cached one only on commit, after which the stamp is written. A failed
 * check or download ends in the cached path if there is one and otherwise in an empty text, while
 * a user's interruption is passed on.
 */
#include "model_store/model_cache.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/number_text.hpp"
#include "common/os_files.hpp"
#include "common/http_client.hpp"
#include "model_store/download_text.hpp"
#include "model_store/partial_file.hpp"
#include "model_store/progress_bar.hpp"

namespace fs = std::filesystem;

namespace vt::model_store {
namespace {

// An update check of a cached file waits on a HEAD request, so the shorter limit bounds the delay
// before falling back to the cached copy.
constexpr double kHeadTimeout = 5;
constexpr double kGetTimeout = 30;
constexpr double kMebibyte = 1048576.0;

using Clock = std::chrono::steady_clock;

// Works only inside a catch block, where there is a current exception.
std::string describe_current() { return describe(std::current_exception()); }

// Size announced by a reply: its "content-length", 0 when absent or empty.
std::int64_t announced_size(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Names are compared in lower case only, so the headers must arrive that way. A value that is
    // not a number throws, which the HEAD steps handle like a failed request.
    if (name == "content-length") return value.empty() ? 0 : parse_size(value);
  }
  return 0;
}

std::string last_modified(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "last-modified") return value;
  }
  return {};
}

http::Response head(const std::string& url) {
  http::Request request;
  request.method = "HEAD";
  request.url = url;
  request.connect_timeout = kHeadTimeout;
  request.read_timeout = kHeadTimeout;
  return http::perform(request);
}

std::string strip(std::string text) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && space(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string read_stamp(const fs::path& path) {
  return strip(read_regular_file(path.string(), std::numeric_limits<std::uint64_t>::max()));
}

// Replaced as a whole, never written through a link or left half-written.
void write_stamp(const fs::path& path, const std::string& value) { replace_file(path, value, 0666); }

}  // namespace

std::string model_server_url() {
  auto url = env::get("VANTREL_MODEL_SERVER_URL");
  if (!url || url->empty()) return kDefaultModelServerUrl;
  // The file name is appended directly, so without the slash it would run into the last path
  // segment.
  if (url->back() != '/') url->push_back('/');
  return *url;
}

std::string get_data_dir() {
  fs::path dir = fs::path(env::home_dir()) / ".vantrel" / "vantrel_anpr_data";
  make_dirs(dir.string());
  return dir.string();
}

std::string internal_download_file(const std::string& file_name) {
  const std::int32_t verbosity = env::verbosity();
  const std::int32_t skip_update = env::get_int("VANTREL_ANPR_SKIP_UPDATE", 0);
  if (file_name.empty()) return {};

  auto print_download = [verbosity](const std::string& text) {
    if (verbosity >= 1) console::print_tagged(console::kCyan, "[DOWNLOAD] ", text);
  };
  print_download("Processing: " + file_name);

  const std::string url = model_server_url() + file_name;
  const std::string data_dir = get_data_dir();
  const fs::path local = data_dir + "/" + file_name;
  const fs::path stamp = data_dir + "/" + file_name + ".last_modified";

  bool cached = false;
  std::int64_t local_size = 0;
  if (!fs::exists(local)) {
    print_download("File not cached locally");
  } else {
    std::error_code error;
    auto size = fs::file_size(local, error);
    if (error) {
      print_download("Error checking cached file, will redownload");
    } else if (size > 0) {
      cached = true;
      local_size = static_cast<std::int64_t>(size);
      print_download("Found cached file: " + file_name + " (" + whole_mb(local_size) + " MB)");
    } else {
      print_download("Cached file is empty, will redownload");
    }
  }

  std::string server_last_modified;
  if (!cached) {
    print_download("File not found locally, must download");
    try {
      auto reply = head(url);
      std::int64_t server_size = announced_size(reply.headers);
      server_last_modified = last_modified(reply.headers);
      print_download("Server file: " + whole_mb(server_size) + " MB");
    } catch (...) {
      // Must come first in the handler, or Ctrl-C would be reported as an unreachable server and
      // swallowed.
      rethrow_if_interrupt();
      print_download("Can't reach server: " + cut_chars(describe_current(), 50));
      return {};
    }
  } else if (skip_update != 0) {
    // The skip setting applies only to a cached file; a missing or empty one is fetched
    // regardless.
    print_download("Skip update check enabled, using cached file");
    return local.string();
  } else {
    try {
      print_download("Checking server for updates...");
      const auto check_started = Clock::now();
      auto reply = head(url);
      if (verbosity >= 1) print_download("Server check took " + fixed(seconds_since(check_started), 2) + " seconds");
      std::int64_t server_size = announced_size(reply.headers);
      server_last_modified = last_modified(reply.headers);
      print_download("Server: size=" + whole_mb(server_size) + " MB, last-modified=" +
                     cut_chars(server_last_modified, 20) + "...");
      if (fs::exists(stamp)) {
        std::string local_last_modified = read_stamp(stamp);
        print_download("Local: last-modified=" + cut_chars(local_last_modified, 20) + "...");
        // Dates are compared as text for equality, so a server date that moves backwards also
        // causes a download.
        if (local_last_modified == server_last_modified) {
          print_download("\u2713 File is up to date, using cached version");
          return local.string();
        }
        print_download("\u26a0 Server has newer version, will download");
      } else {
        print_download("No timestamp file, comparing sizes...");
        // A reply without a size gives 0, which cannot match because a cached copy has at least
        // one byte here.
        if (local_size == server_size) {
          print_download("\u2713 Size matches (" + whole_mb(local_size) + " MB), assuming up to date");
          if (!server_last_modified.empty()) write_stamp(stamp, server_last_modified);
          return local.string();
        }
        print_download("\u26a0 Size mismatch (local: " + whole_mb(local_size) + " MB, server: " +
                       whole_mb(server_size) + " MB)");
      }
    } catch (...) {
      // A malformed size or an unreadable stamp also ends here, not only a network failure, and
      // the cached copy stays in use.
      rethrow_if_interrupt();
      print_download("Server unreachable: " + cut_chars(describe_current(), 50));
      print_download("\u2713 Using cached file (offline mode)");
      return local.string();
    }
  }

  try {
    // A name that starts with "v16/" lies in a subfolder, which get_data_dir() does not create.
    make_dirs(local.parent_path().string());
    print_download("Downloading from server...");
    const auto download_started = Clock::now();

    PartialFile content(local);
    std::optional<ProgressBar> bar;
    std::int64_t total_size = 0;
    http::Request request;
    request.url = url;
    request.connect_timeout = kGetTimeout;
    request.read_timeout = kGetTimeout;
    http::perform(
        request,
        [&](std::string_view block) {
          // The bar is made by the headers callback, so that must have run before the first block
          // arrives.
          bar->update(static_cast<std::int64_t>(block.size()));
          content.write(block);
        },
        true,
        [&](long, const http::Headers& headers) {
          total_size = announced_size(headers);
          // The HEAD date wins when there is one. If the file changes between the two requests,
          // the older date is stamped and the next check downloads again.
          if (server_last_modified.empty()) server_last_modified = last_modified(headers);
          bar.emplace(total_size, file_name);
        });
    bar->close();
    content.commit();

    // Written only after the commit: a new stamp beside an old file would make later checks take
    // that file as up to date.
    if (!server_last_modified.empty()) write_stamp(stamp, server_last_modified);
    if (verbosity >= 1) {
      double elapsed = seconds_since(download_started);
      double size_mb = static_cast<double>(total_size) / kMebibyte;
      print_download("\u2713 Download complete: " + fixed(size_mb, 1) + " MB in " + fixed(elapsed, 2) + " seconds");
      print_download("Speed: " + fixed(elapsed > 0 ? size_mb / elapsed : 0.0, 1) + " MB/s");
    }
    return local.string();
  } catch (...) {
    rethrow_if_interrupt();
    print_download("Download error: " + cut_chars(describe_current(), 100));
    // The partial file replaces the cached one only on commit, so the path holds either the old
    // copy or the whole new one.
    if (cached) {
      print_download("Using cached file instead");
      return local.string();
    }
    return {};
  }
}

}  // namespace vt::model_store
