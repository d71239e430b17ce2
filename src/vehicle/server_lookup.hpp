#pragma once
// Which llama-server program to run, and which prebuilt llama.cpp release asset fits the machine.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

// Override, VANTREL_LLAMA_SERVER, the marker file, PATH, the developer build setting, or the
// bare name "llama-server".
std::string find_server_bin(const LocalSettings& settings, const std::optional<std::string>& override_path);

// (operating-system word, architecture word), e.g. ("linux", "x64").
std::pair<std::string, std::string> os_arch();
std::string normalise_arch(const std::string& machine);

// True when nvidia-smi is on PATH (nothing is run).
bool gpu_present();

// (asset file name or nothing, note).
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& s,
                                                               const std::string& arch,
                                                               const std::string& variant);

// "auto" resolved for the system, and the variants to try in order.
std::string resolve_variant(const std::string& s, const std::string& variant, bool gpu);
std::vector<std::string> variant_candidates(const std::string& s, const std::string& variant);

// Release tags must be plain words: [A-Za-z0-9][A-Za-z0-9._-]*.
bool valid_tag(const std::string& tag);

// GET of a release document (User-Agent vantrel-anpr, 30 s, TLS verified, redirects followed
// only on the same origin).
json::Json fetch_release(const std::string& url);
// The release-by-tag document address derived from the newest-release address.
std::string release_by_tag_url(const LocalSettings& settings, const std::string& tag);
// tag_name of the newest release; Runtime error for a tag that is no plain word.
std::string resolve_latest_tag(const LocalSettings& settings);
std::string tag_of(const json::Json& release);
// The SHA-256 digest that a release document publishes for an asset, when it does.
std::optional<std::string> asset_digest(const json::Json& release, const std::string& asset);

}  // namespace vt::vehicle
