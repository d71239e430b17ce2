/*
 * Resolves a redirect's location against the address it came from with libcurl's URL parser, and
 * hands back the result only if both share scheme, host and port.
 */
#include "common/url_origin.hpp"

#include <curl/curl.h>

namespace vt::http {
namespace {

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }

  // A handle that could not be allocated is null and counts as a failed set.
  bool set(const std::string& url) { return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK; }
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  }
  std::optional<std::string> origin() const {
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    // The flag fills in a missing port, so an https address without one equals the same address
    // with 443.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return *scheme + "://" + *host + ":" + *port;
  }
};

}  // namespace

std::optional<std::string> same_origin_target(const std::string& from, const std::string& location) {
  UrlHandle base, target;
  if (!base.set(from) || !target.set(from)) return std::nullopt;
  // Setting a second address on a handle resolves it against the first: relative references work.
  if (!target.set(location)) return std::nullopt;
  auto base_origin = base.origin();
  // Two missing origins would compare equal, so the base's is tested first.
  if (!base_origin || base_origin != target.origin()) return std::nullopt;
  return target.part(CURLUPART_URL);
}

}  // namespace vt::http
