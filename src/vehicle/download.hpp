#pragma once
// Streaming a download to a file: written under a temporary name beside the destination and
// renamed into place only when complete (of the announced length and, when one is expected, of
// the expected SHA-256 digest). Nothing is left at the destination after a failure.
#include <optional>
#include <string>

#include "common/http_client.hpp"

namespace vt::vehicle {

struct DownloadOptions {
  double connect_timeout = 60;
  double read_timeout = 60;
  http::Headers headers;
  std::optional<std::string> sha256;  // expected digest, any letter case
};

void download_to_file(const std::string& url, const std::string& dest, const DownloadOptions& options);

// Case-insensitive comparison of two hexadecimal digests.
bool same_digest(const std::string& a, const std::string& b);

}  // namespace vt::vehicle
