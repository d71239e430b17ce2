#include "server/api/http_message.hpp"

#include "common/ascii_text.hpp"

namespace vt::api {

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (vt::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

const std::string* Request::query_param(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : query)
    if (key == name) found = &value;
  return found;
}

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
  return vt::json::dumps(value, options);
}

std::string indented_json(const Json& value) {
  vt::json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return vt::json::dumps(value, options);
}

HttpError::HttpError(int status, Json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : compact_json(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace vt::api
