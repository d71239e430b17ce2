#pragma once
// Requests and replies as the application sees them: plain values, no socket types.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_text.hpp"
#include "server/api/task.hpp"

namespace vt::api {

using Json = vt::json::Json;

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to ASCII case).
const std::string* find_header(const Headers& headers, std::string_view name);

// One uploaded part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts
  std::string content_type;
  Headers headers;
  std::string data;
};

// Whether the client of a request in progress is still there: the server marks it gone when the
// client ends its side of the connection, or the connection breaks, before the request is
// answered; what must learn of it (an ASGI application awaiting receive(), a subscription's
// stream) asks to be told. A client that only ended its sending side (a half-close) may still
// read: its reply is written all the same, and only a failed write ends it. A connection that
// broke (the client reset it, as closing with unread data does) reaches nobody any more.
// Event-loop thread only.
class ClientPresence {
 public:
  bool gone() const { return gone_; }
  // Gone with a broken connection, rather than a half-close.
  bool broken() const { return broken_; }
  // When the client was marked gone (meaningful once gone()).
  std::chrono::steady_clock::time_point gone_at() const { return gone_at_; }
  // Runs `told` once the client has gone (at once when it has already).
  void when_gone(std::function<void()> told);
  void mark_gone(bool broken);

 private:
  bool gone_ = false;
  bool broken_ = false;
  std::chrono::steady_clock::time_point gone_at_;
  std::vector<std::function<void()>> waiting_;
};

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string target;        // the request target as sent
  std::string raw_path;      // the path part of the target, still percent-encoded
  std::string path;          // decoded path
  std::string query_string;  // the text after "?", as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;           // names in lower case, in order
  std::string body;          // the body, unless it was parsed as a form
  std::vector<FormPart> form;  // parts of a multipart or URL-encoded form body
  bool form_parsed = false;
  std::string client_host;
  int client_port = 0;
  std::string server_host;
  int server_port = 0;
  int http_minor = 1;  // HTTP/1.x
  // Set by the server once the request reaches its handler, until its reply is written.
  std::shared_ptr<ClientPresence> client;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // The last value of a query parameter (as Python web frameworks read one), or null.
  const std::string* query_param(std::string_view name) const;
};

// What BodyStream::next() throws at the end of a body that cannot be taken for whole, though
// nothing failed: its handler may have ended it early because its client left. The reply is cut,
// never framed as complete.
struct BodyNotWhole : std::runtime_error {
  BodyNotWhole() : std::runtime_error("the reply body may have ended early") {}
};

// A body produced piece by piece (event streams, proxied streams, large files); sent with
// chunked transfer encoding, or framed by the reply's declared length. Runs on the event loop.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or nothing at its end. Throws when the body ends before it is
  // whole: the connection is then cut short, so that the client sees a broken reply.
  virtual Task<std::optional<std::string>> next() = 0;
  // The connection can no longer carry the body (a write failed, the server closes it), or a
  // subscription's client left or the server stops: a pending or later next() should end.
  virtual void cancel() {}
};

struct Reply {
  int status = 200;
  std::string media_type;  // the content-type header; empty: none
  Headers headers;         // further headers, lower-case names
  std::string body;
  // A JSON body not serialised yet: sent compact, or indented by the pretty-printing layer.
  std::optional<Json> json;
  std::shared_ptr<BodyStream> stream;  // when set, the body is streamed and `body` is unused
  // The length the handler gave its body (its own Content-Length): the reply is framed by it, and
  // a body that does not come to it is cut short, never framed as complete.
  std::optional<std::uint64_t> content_length;
  // What the handler's call still does once its reply is written (an ASGI application's work
  // after its last body message): the request is in progress, for a stop, until it has ended.
  std::function<Task<void>()> until_done;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  void set_header(std::string name, std::string value);
};

// A JSON reply ("application/json"); written compact unless the pretty layer indents it.
Reply json_reply(Json value, int status = 200);
// {"detail": detail} with the status, as the web framework's HTTP error reply.
Reply detail_reply(int status, Json detail);
Reply text_reply(int status, std::string text, std::string media_type = "text/plain; charset=utf-8");

// The media type of a Content-Type value, as compared: lower case, without its parameters and
// the blanks around it ("Text/HTML; charset=utf-8" -> "text/html").
std::string bare_media_type(std::string_view content_type);
Reply html_reply(std::string html, int status = 200);

// The compact JSON a Python web framework writes: no blanks after separators, non-ASCII text as
// itself in UTF-8.
std::string compact_json(const Json& value);
// Indented by two spaces with non-ASCII text as itself (the pretty-printing layer's form).
std::string indented_json(const Json& value);
// Writes the reply's pending JSON value, if any, as its compact body; throws where JSON cannot
// hold the value.
void finish_json_body(Reply& reply);

// The web framework's HTTP error: a handler throws it and the client gets {"detail": detail}
// with the status.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, Headers headers = {});
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

}  // namespace vt::api
