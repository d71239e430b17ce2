/*
 * Implements lookups, reply builders and the notice of a departed client for the plain request and
 * reply values. A JSON reply carries its value unserialised until finish_json_body turns it into
 * the body text, so layers in between can still change or indent it.
 */
#include "server/api/http_message.hpp"

#include <utility>

#include "common/ascii_text.hpp"

namespace vt::api {

// The result points into headers and is valid only until they change.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (vt::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

void ClientPresence::when_gone(std::function<void()> told) {
  if (gone_) told();
  else waiting_.push_back(std::move(told));
}

void ClientPresence::mark_gone(bool broken) {
  // Only the first call counts: a half-close stays one even if a break is reported later.
  if (gone_) return;
  gone_ = true;
  broken_ = broken;
  gone_at_ = std::chrono::steady_clock::now();
  // The state is set and the list emptied before anything runs, so a callback that calls when_gone
  // again is answered at once and does not disturb this loop.
  for (auto& told : std::exchange(waiting_, {})) told();
}

const std::string* Request::query_param(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : query)
    if (key == name) found = &value;
  return found;
}

// Replaces the first header of that name, keeping its place and spelling; a header meant to appear
// twice must be added to headers directly.
void Reply::set_header(std::string name, std::string value) {
  for (auto& h : headers)
    if (vt::ascii_iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  headers.push_back({std::move(name), std::move(value)});
}

Reply json_reply(Json value, int status) {
  Reply reply;
  reply.status = status;
  reply.media_type = "application/json";
  reply.json = std::move(value);
  return reply;
}

Reply detail_reply(int status, Json detail) {
  Json body = Json::object();
  body["detail"] = std::move(detail);
  return json_reply(std::move(body), status);
}

std::string bare_media_type(std::string_view content_type) {
  std::string media = vt::ascii_lower(content_type.substr(0, content_type.find(';')));
  // For a value of blanks only, this erases everything, and the next line then erases from npos +
  // 1, which is 0.
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  return media;
}

Reply text_reply(int status, std::string text, std::string media_type) {
  Reply reply;
  reply.status = status;
  reply.media_type = std::move(media_type);
  reply.body = std::move(text);
  return reply;
}

Reply html_reply(std::string html, int status) {
  return text_reply(status, std::move(html), "text/html; charset=utf-8");
}

std::string compact_json(const Json& value) {
  vt::json::DumpOptions options;
  options.ensure_ascii = false;
  options.compact = true;
  options.non_finite_as_null = true;
  return vt::json::dumps(value, options);
}

void finish_json_body(Reply& reply) {
  // A second call does nothing, since the value is reset once written.
  if (!reply.json) return;
  reply.body = compact_json(*reply.json);
  reply.json.reset();
}

std::string indented_json(const Json& value) {
  vt::json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  options.non_finite_as_null = true;
  return vt::json::dumps(value, options);
}

// The base class is initialised first, so the message is made before detail is moved into its
// member.
HttpError::HttpError(int status, Json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : compact_json(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

}  // namespace vt::api
