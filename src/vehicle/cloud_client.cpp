/*
 * Sends a picture and its plate list to the cloud service as one multipart POST, and asks the same
 * service for the account's usage figures. enrich checks its inputs, has the caller build them and
 * passes them to post_mmc_anpr, which raises an error for a failed exchange or an unusable reply;
 * status instead hands a failure back as an object with an error member. Both read error bodies
 * through error_detail and bound the reply's size. The account fields are set in the constructor
 * and the requests only read them, so calls need no particular order.
 */
#include "vehicle/cloud_client.hpp"

#include <chrono>
#include <cmath>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/multipart.hpp"
#include "common/number_text.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "common/timestamps.hpp"
#include "common/utf8_check.hpp"
#include "vehicle/reply_bounds.hpp"

namespace vt::vehicle {

using json::Json;

namespace {

// Value of a JSON member written as text the way str() writes it.
std::string as_text(const Json& value) {
  // A string is taken as it is, without JSON quotes; a number, list or other value goes through
  // py_str.
  if (value.is_string()) return value.get<std::string>();
  return py_str(value);
}

}  // namespace

CloudClient::CloudClient(const std::optional<std::string>& user,
                         const std::optional<std::string>& signature,
                         const std::optional<std::string>& secret, const CloudSettings& settings) {
  // A missing secret is accepted here, unlike a missing user or signature: post_mmc_anpr then
  // sends no secret header.
  if (!user || user->empty() || !signature || signature->empty())
    raise(ErrorKind::Value, "Invalid credentials");
  user_ = *user;
  sig_ = *signature;
  secret_ = secret;
  url_ = settings.url;
  hdr_ = settings.secret_header;
  if (url_.empty()) raise(ErrorKind::Runtime, "MMC endpoint unavailable");
}

// No detail is reported as an empty string, which status_error_text and status take as the sign to
// use their own text. A body of [1] ends that way because it is no object.
std::string error_detail(const std::string& body) {
  try {
    std::string text = utf8_replace(body);
    if (text.empty()) return "";
    Json parsed = json::parse(text);
    if (!parsed.is_object()) return "";
    auto it = parsed.find("message");
    if (it == parsed.end()) return "";
    return excerpt(as_text(*it));
  } catch (const vt::Error&) {
    return "";
  }
}

// The service's own message wins over the fixed texts. A 500 without a message gives "MMC server
// error (500)".
std::string status_error_text(long status, const std::string& error_body) {
  std::string detail = error_detail(error_body);
  if (!detail.empty()) return detail;
  if (status == 429) return "Daily quota exceeded";
  if (status == 403) return "Access revoked - the MMC service no longer accepts this account";
  if (status == 401) return "Unauthorized - check MMC secret";
  return "MMC server error (" + std::to_string(status) + ")";
}

Json CloudClient::post_mmc_anpr(const std::string& jpeg, const Json& plates, long timeout) const {
  std::string boundary = http::multipart_boundary("----B");
  Json account = Json::object();
  account["user_id"] = user_;
  account["signature"] = sig_;
  Json wrapped = Json::object();
  wrapped["results"] = plates;
  const std::string account_json = json::dumps(account);
  const std::string plates_json = json::dumps(wrapped);
  std::string body = http::multipart_body(boundary, {{"user", std::nullopt, "application/json", account_json},
                                                     {"image", "i.jpg", "image/jpeg", jpeg},
                                                     {"anpr_results", std::nullopt, "application/json", plates_json}});

  http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // The header needs both a name and a value, so an empty setting on either side leaves it out.
  if (secret_ && !secret_->empty() && !hdr_.empty()) request.headers.emplace_back(hdr_, *secret_);
  request.body = std::move(body);
  // The time-out bounds the whole exchange: a service that trickles its reply is cut as a
  // silent one is.
  request.connect_timeout = static_cast<double>(timeout);
  request.read_timeout = static_cast<double>(timeout);
  request.total_timeout = static_cast<double>(timeout);
  request.redirects = http::Redirects::same_origin;  // the body and a header carry the account
  request.ca_file = ca_file();
  request.max_body = kMaxReplyBytes;

  // Staying 0 until the header callback runs, this lets the handler below tell a failure before
  // the reply from one in the middle of its body.
  long answered = 0;  // status of the reply once it arrived
  http::Response response;
  try {
    response = http::perform(request, {}, false, [&](long status, const http::Headers&) { answered = status; });
  } catch (const http::Error& e) {
    // Three outcomes: still 0 means no reply came at all, 503 with a cut body gives the 503 text,
    // and 200 with a cut body gives "Request failed".
    if (!answered) raise_from_current(ErrorKind::Runtime, std::string("Connection failed: ") + e.what());
    // An error status whose body breaks off keeps the status text, without a detail.
    if (answered >= 400) raise_from_current(ErrorKind::Runtime, status_error_text(answered, ""));
    raise_from_current(ErrorKind::Runtime, std::string("Request failed: ") + e.what());
  }
  // Here the body arrived whole, so the service's own message can be used.
  if (response.status >= 400) raise(ErrorKind::Runtime, status_error_text(response.status, response.body));

  Json reply;
  // Errors raised inside this block are caught by its own handler and gain the prefix, so a cloud
  // error reads "Request failed: MMC cloud error: ...".
  try {
    if (!valid_utf8(response.body)) raise(ErrorKind::Value, "reply body is not valid UTF-8");
    reply = parse_reply(response.body);
    if (!reply.is_object()) raise(ErrorKind::Value, "reply is not a JSON object");
    // An error beside results is not fatal: the results are kept and the error is passed on below
    // as mmc_error.
    if (reply.contains("error") && !reply.contains("results"))
      raise(ErrorKind::Runtime, "MMC cloud error: " + excerpt(as_text(reply["error"])));
  } catch (const vt::Error& e) {
    raise_from_current(ErrorKind::Runtime, std::string("Request failed: ") + e.what());
  }
  auto error = reply.find("error");
  // An error that Python would count as false, such as null or an empty string, adds no mmc_error.
  if (error != reply.end() && json::py_truthy(*error)) reply["mmc_error"] = *error;
  return reply;
}

Json CloudClient::enrich(std::size_t plate_count, const std::function<std::string()>& make_jpeg,
                         const std::function<Json()>& make_plates, long timeout) const {
  if (plate_count == 0) raise(ErrorKind::Value, "Empty ANPR results");
  // An unusable image ends the call before the plates are built or anything is sent.
  std::string jpeg = make_jpeg();
  if (jpeg.empty()) raise(ErrorKind::Value, "Invalid image");
  Json plates = make_plates();
  double start = wall_seconds();
  Json reply = post_mmc_anpr(jpeg, plates, timeout);
  // post_mmc_anpr returns only JSON objects, so a member can be added here. The time is kept to
  // the millisecond: 1.23456 becomes 1.235.
  reply["_client_sec"] = py_round(wall_seconds() - start, 3);
  return reply;
}

std::string usage_url(const std::string& url) {
  // A URL ending in /v1/x/y loses that whole tail, while one without "/v1/" is kept in full and
  // the usage path is appended.
  auto pos = url.find("/v1/");
  return (pos == std::string::npos ? url : url.substr(0, pos)) + "/v1/mmc/usage";
}

std::string usage_query_address(const std::string& usage_address, const std::string& user,
                                const std::string& signature) {
  return usage_address + "?user_id=" + form_quote(user) + "&signature=" + form_quote(signature);
}

// Failures are thrown from here, and status turns them into its error member.
Json usage_reply_object(const std::string& body) {
  if (!valid_utf8(body)) raise(ErrorKind::Value, "usage reply is not valid UTF-8");
  Json reply = parse_reply(body);
  if (!reply.is_object()) raise(ErrorKind::Value, "usage reply is not a JSON object");
  return reply;
}

std::string form_quote(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right would index before the start of hex.
  // The letter é, bytes C3 A9, becomes %C3%A9, and a literal plus becomes %2B, so it can't be
  // mistaken for a blank.
  for (unsigned char c : text) {
    if (ascii_is_alnum(static_cast<char>(c)) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Json CloudClient::status(long timeout) const {
  Json failure = Json::object();
  try {
    http::Request request;
    request.url = usage_query_address(usage_url(url_), user_, sig_);
    request.connect_timeout = static_cast<double>(timeout);
    request.read_timeout = static_cast<double>(timeout);
    request.total_timeout = static_cast<double>(timeout);
    request.redirects = http::Redirects::same_origin;  // the address carries the signature
    request.ca_file = ca_file();
    request.max_body = kMaxReplyBytes;
    long answered = 0;
    http::Response response;
    try {
      response = http::perform(request, {}, false, [&](long status, const http::Headers&) { answered = status; });
    } catch (const http::Error&) {
      // With no reply, or one below 400, the failure goes on to the outer handler and its text
      // becomes the error member.
      if (answered < 400) throw;
      response.status = answered;  // an error body that breaks off leaves the detail empty
    }
    if (response.status >= 400) {
      std::string detail = error_detail(response.body);
      // A 404 without a message gives "Usage check failed (404)".
      failure["error"] = detail.empty() ? "Usage check failed (" + std::to_string(response.status) + ")" : detail;
      return failure;
    }
    Json reply = usage_reply_object(response.body);
    Json usage = Json::object();
    for (const char* key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"}) {
      auto it = reply.find(key);
      // A counter missing from the reply is given as 0, so the record has all three members; one
      // that is present is copied as it is, even null.
      usage[key] = it == reply.end() ? Json(0) : *it;
    }
    return usage;
  } catch (const vt::Error& e) {
    // The HTTP client's texts never hold the address, which carries the account signature.
    failure["error"] = e.what();
    return failure;
  }
}

}  // namespace vt::vehicle
