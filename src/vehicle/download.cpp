/*
 * Fetches a URL into a file that takes its final name only after the checks have passed. The body
 * streams through a sink that writes, hashes and counts each block; then length and digest are
 * compared and the file is committed. An exception before that point skips the commit.
 */
#include "vehicle/download.hpp"

#include <optional>

#include "common/ascii_text.hpp"
#include "common/atomic_file.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

bool same_digest(const std::string& a, const std::string& b) {
  return ascii_iequals(a, b);
}

void download_to_file(const std::string& url, const std::string& dest, const DownloadOptions& options) {
  // Written beside `dest` under a unique name, synced and renamed only once complete and
  // verified: an interrupted or bad download never takes the place of a file.
  std::optional<AtomicFile> file;
  try {
    file.emplace(dest, ".part", 0644);
  } catch (const AtomicFile::Failure& failure) {
    raise_os_error(failure.error, dest);
  }
  crypto::Sha256 sha;
  long long written = 0;
  std::optional<long long> expected_length;
  http::Request request;
  request.url = url;
  request.headers = options.headers;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.ca_file = ca_file();
  // Without a content-length header expected_length stays empty and the length check is skipped.
  auto on_headers = [&](long, const http::Headers& headers) {
    for (const auto& [name, value] : headers)
      if (name == "content-length") expected_length = std::stoll(value);
  };
  auto sink = [&](std::string_view block) {
    try {
      file->write(block);
    } catch (const AtomicFile::Failure& failure) {
      raise_os_error(failure.error);
    }
    // Hashing follows the write, so the digest covers just the blocks that the file accepted.
    sha.update(block);
    written += static_cast<long long>(block.size());
  };
  http::perform(request, sink, true, on_headers);
  if (expected_length && *expected_length != written)
    raise(ErrorKind::Runtime, "incomplete download: " + std::to_string(written) + " of " +
                                  std::to_string(*expected_length) + " bytes");
  if (options.sha256 && !options.sha256->empty()) {
    std::string got = sha.hex_digest();
    if (!same_digest(got, *options.sha256))
      raise(ErrorKind::Runtime, "SHA-256 mismatch: expected " + *options.sha256 + ", got " + got);
  }
  try {
    // The lock is taken back as the try block is left, before a handler raises its error.
    GilReleaseIfHeld released;  // syncing a large file can take seconds
    file->commit();
  } catch (const AtomicFile::Failure& failure) {
    // Only a failed rename concerns the destination, so only then is its path named.
    if (failure.step == AtomicFile::Step::Rename) raise_os_error(failure.error, dest);
    raise_os_error(failure.error);
  }
}

}  // namespace vt::vehicle
