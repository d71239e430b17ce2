/*
 * Picks the llama-server program to run and works out which llama.cpp release archive suits the
 * machine. For an archive, os_arch gives the system and architecture words, resolve_variant turns
 * "auto" into a concrete build, variant_candidates may add a CPU fallback, and llama_asset spells
 * the file name for a tag. The release functions fetch a JSON document and take a checked tag and
 * an asset's digest from it. Nothing is cached between calls, so each one looks at its inputs, the
 * environment, the disk or the network afresh.
 */
#include "vehicle/server_lookup.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ascii_text.hpp"
#include "common/child_process.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/os_files.hpp"
#include "common/py_text.hpp"

namespace fs = std::filesystem;

namespace vt::vehicle {

using json::Json;

// The override is returned without an existence check, while the environment, marker and developer
// paths count only when they exist. A stale path in one of those falls through to the next source.
std::string find_server_bin(const LocalSettings& settings, const std::optional<std::string>& override_path) {
  if (override_path && !override_path->empty()) return *override_path;
  if (auto from_env = env::get("VANTREL_LLAMA_SERVER"); from_env && path_exists(*from_env)) return *from_env;
  // fs::exists can throw, for example when a parent folder may not be searched. An unreadable
  // marker then counts as no marker and the search goes on with PATH.
  try {
    if (fs::exists(settings.bin_marker)) {
      std::ifstream in(settings.bin_marker);
      std::stringstream text;
      text << in.rdbuf();
      std::string path = py_strip(text.str());
      if (path_exists(path)) return path;
    }
  } catch (const std::exception&) {
  }
  if (auto found = proc::find_program(kServerName)) return *found;
  if (path_exists(settings.dev_server_bin)) return settings.dev_server_bin;
  return kServerName;
}

std::string normalise_arch(const std::string& machine) {
  std::string m = ascii_lower(machine);
  if (m == "x86_64" || m == "amd64") return "x64";
  if (m == "arm64" || m == "aarch64") return "arm64";
  return m;
}

// A machine reporting "Darwin" and "x86_64" gives ("darwin", "x64"), the spelling that llama_asset
// compares with and puts into file names.
std::pair<std::string, std::string> os_arch() {
  utsname info{};
  ::uname(&info);
  return {ascii_lower(info.sysname), normalise_arch(info.machine)};
}

bool gpu_present() { return proc::find_program("nvidia-smi").has_value(); }

// Tag "b100" with "linux", "x64" and "vulkan" gives "llama-b100-bin-ubuntu-vulkan-x64.tar.gz". A
// variant without a branch of its own gets the system's plain archive, and on darwin the variant
// is ignored. The second value can be filled beside a name as well, so a note alone is no sign of
// failure.
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& s,
                                                               const std::string& arch,
                                                               const std::string& variant) {
  const std::string head = "llama-" + tag;
  if (s == "linux") {
    if (variant == "cuda")
      return {std::nullopt,
              "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for CUDA speed"};
    if (variant == "vulkan") return {head + "-bin-ubuntu-vulkan-" + arch + ".tar.gz", ""};
    return {head + "-bin-ubuntu-" + arch + ".tar.gz", ""};
  }
  if (s == "darwin") return {head + "-bin-macos-" + arch + ".tar.gz", ""};
  if (s == "windows") {
    if (variant == "cuda")
      return {head + "-bin-win-cuda-13.3-" + arch + ".zip",
              "may also need cudart-llama-bin-win-cuda-*.zip on PATH"};
    return {head + "-bin-win-cpu-" + arch + ".zip", ""};
  }
  return {std::nullopt, "unsupported platform " + s + "/" + arch};
}

// An explicit variant passes through unchanged, known or not. Linux with a GPU gets "vulkan"
// because llama_asset has no CUDA archive to offer there.
std::string resolve_variant(const std::string& s, const std::string& variant, bool gpu) {
  if (variant != "auto") return variant;
  if (s == "linux") return gpu ? "vulkan" : "cpu";
  if (s == "windows") return gpu ? "cuda" : "cpu";
  return "metal";
}

// ("linux", "vulkan") gives {"vulkan", "cpu"}, while ("linux", "cuda") gives only {"cuda"}, so
// that explicit wish is not quietly swapped for a CPU build.
std::vector<std::string> variant_candidates(const std::string& s, const std::string& variant) {
  if ((s == "linux" && variant == "vulkan") || (s == "windows" && variant == "cuda")) return {variant, "cpu"};
  return {variant};
}

// Tags end up in addresses and file names, so slashes and spaces are refused. The stricter first
// character also rules out ".." and a leading dash.
bool valid_tag(const std::string& tag) {
  if (tag.empty() || !ascii_is_alnum(tag[0])) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return ascii_is_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

Json fetch_release(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers.emplace_back("User-Agent", kUserAgent);
  request.connect_timeout = 30;
  request.read_timeout = 30;
  request.redirects = http::Redirects::same_origin;
  request.ca_file = ca_file();
  http::Response response = http::perform(request);
  return json::parse(response.body);
}

std::string release_by_tag_url(const LocalSettings& settings, const std::string& tag) {
  std::string base = settings.llama_api_latest;
  const std::string latest = "/latest";
  // An address ending in "/releases/latest" with tag "b100" becomes "/releases/tags/b100". The
  // length test comes first because the subtraction would wrap around on a shorter address.
  if (base.size() >= latest.size() && base.compare(base.size() - latest.size(), latest.size(), latest) == 0)
    base.resize(base.size() - latest.size());
  return base + "/tags/" + tag;
}

std::string tag_of(const Json& release) {
  if (!release.is_object() || !release.contains("tag_name")) raise(ErrorKind::Key, "tag_name");
  const Json& tag = release["tag_name"];
  // A tag that is no JSON string is turned into text first, so it has to pass the same check as
  // the others.
  std::string text = tag.is_string() ? tag.get<std::string>() : py_str(tag);
  if (!valid_tag(text)) raise(ErrorKind::Runtime, "unusable llama.cpp release tag: " + json::dumps(Json(text)));
  return text;
}

std::string resolve_latest_tag(const LocalSettings& settings) {
  return tag_of(fetch_release(settings.llama_api_latest));
}

// A document of another shape, an asset not listed and a digest of another kind all give nothing
// rather than an error, and the caller cannot tell them apart. The first entry with the asset's
// name decides. "sha256:ab12" yields "ab12"; neither length nor hex digits are checked here.
std::optional<std::string> asset_digest(const Json& release, const std::string& asset) {
  if (!release.is_object()) return std::nullopt;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& item : *assets) {
    if (!item.is_object() || item.value("name", Json()) != Json(asset)) continue;
    auto digest = item.find("digest");
    if (digest == item.end() || !digest->is_string()) return std::nullopt;
    std::string text = digest->get<std::string>();
    const std::string prefix = "sha256:";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return text.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace vt::vehicle
