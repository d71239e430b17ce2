#pragma once
// The two GGUF files of the on-device model: local copies, the file test, and the download
// sources tried in order (hub, hub mirror, the caller's hub endpoint, object storage).
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

// Present, not empty and, when a digest is expected, of that SHA-256 (any letter case).
bool file_ok(const std::string& path, const std::optional<std::string>& digest);

// Hub download through huggingface_hub.hf_hub_download (imported when called); false when the
// client is missing or the download fails. The endpoint goes in as the call's argument.
bool download_from_hub(const LocalSettings& settings, const std::string& name,
                       const std::string& dest, const std::optional<std::string>& endpoint);

// GET s3_base + name into `dest` through a temporary name; false on any failure.
bool download_from_storage(const LocalSettings& settings, const std::string& name,
                           const std::string& dest);

// Path of a usable copy of `name`, downloading it when allowed.
std::string resolve_file(const LocalSettings& settings, const std::string& name,
                         const std::optional<std::string>& digest,
                         const std::optional<std::string>& endpoint, bool allow_download);

// LocalModelPaths: llm, mmproj, dir, llm_file, mmproj_file.
json::Json ensure_models(const LocalSettings& settings, const std::optional<std::string>& endpoint,
                         bool allow_download);

}  // namespace vt::vehicle
