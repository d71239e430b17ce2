#pragma once
// The cloud vehicle-attribute client: one multipart POST per enrich call, and the account's
// usage query. Both carry the account, so they follow redirects only on the same origin.
#include <functional>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

class CloudClient {
 public:
  // Throws Value "Invalid credentials" for an absent or empty user or signature, Runtime
  // "MMC endpoint unavailable" when the service URL setting is empty.
  CloudClient(const std::optional<std::string>& user, const std::optional<std::string>& signature,
              const std::optional<std::string>& secret, const CloudSettings& settings);

  // With `plate_count` plates: `make_jpeg` prepares the upload (empty: unusable image), then
  // `make_plates` gives the plate list; neither runs for an empty list, neither is timed.
  json::Json enrich(std::size_t plate_count, const std::function<std::string()>& make_jpeg,
                    const std::function<json::Json()>& make_plates, long timeout) const;
  json::Json post_mmc_anpr(const std::string& jpeg, const json::Json& plates, long timeout) const;
  // Usage record: mmc_daily_limit, mmc_calls_today, mmc_remaining, or error alone.
  json::Json status(long timeout) const;

  const std::string& user() const { return user_; }
  const std::string& signature() const { return sig_; }
  const std::optional<std::string>& secret() const { return secret_; }
  const std::string& url() const { return url_; }
  const std::string& header_name() const { return hdr_; }

 private:
  std::string user_;
  std::string sig_;
  std::optional<std::string> secret_;
  std::string url_;
  std::string hdr_;
};

// The usage address: the part of `url` before its first "/v1/", then "/v1/mmc/usage".
std::string usage_url(const std::string& url);

// The usage query's full address: `usage_address`, "?user_id=", the user, "&signature=", the
// signature, both form-encoded. It carries the signature: never log it.
std::string usage_query_address(const std::string& usage_address, const std::string& user,
                                const std::string& signature);

// A usage reply's body as a JSON object; throws Value when it is no UTF-8 or no JSON object.
json::Json usage_reply_object(const std::string& body);

// application/x-www-form-urlencoded value (UTF-8, percent escapes, blank as "+").
std::string form_quote(const std::string& text);

// Text of an HTTP error status for the recognition request (the 429/403/401 table).
std::string status_error_text(long status, const std::string& error_body);

// `message` of an error body that is a JSON object ("" when missing or unreadable).
std::string error_detail(const std::string& body);

}  // namespace vt::vehicle
