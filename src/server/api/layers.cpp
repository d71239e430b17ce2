/*
 * Wraps the making of a reply in two layers that receive the rest of the chain as `call_next`. The
 * cross-origin layer answers preflights without calling it and adds headers to other replies that
 * have an origin to answer. The pretty-printing layer lets the reply be made first, drains it if
 * it is streamed JSON, and swaps in an indented body. Neither changes its own state while serving,
 * and add_headers and apply can also be used on a reply that did not come through dispatch.
 */
#include "server/api/layers.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/ascii_text.hpp"

namespace vt::api {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

bool contains(const std::vector<std::string>& items, const std::string& value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

// What was read of a streamed body that cannot be taken for whole: sent as it came, then cut, as
// the stream itself would have been.
class CutAfter final : public BodyStream {
 public:
  explicit CutAfter(std::string read) : read_(std::move(read)) {}
  Task<std::optional<std::string>> next() override {
    // The first call hands over the text and leaves read_ empty, so the second one throws. With
    // nothing read, the first call throws already.
    if (read_.empty()) throw BodyNotWhole();
    co_return std::exchange(read_, {});
  }

 private:
  std::string read_;
};

// Drains a streamed body into one byte string; false when it cannot be taken for whole. A failure
// of the stream passes through.
Task<bool> read_all(BodyStream& stream, std::string& body) {
  try {
    while (auto piece = co_await stream.next()) body += *piece;
  } catch (const BodyNotWhole&) {
    // `body` keeps the pieces that arrived before the break; the caller sends them on through
    // CutAfter.
    co_return false;
  }
  co_return true;
}

}  // namespace

// The wildcards are looked up once here, so the settings must not change afterwards.
CrossOriginLayer::CrossOriginLayer(CrossOriginSettings settings) : settings_(std::move(settings)) {
  any_origin_ = contains(settings_.allow_origins, "*");
  any_header_ = contains(settings_.allow_headers, "*");
}

bool CrossOriginLayer::origin_allowed(const std::string& origin) const {
  return any_origin_ || contains(settings_.allow_origins, origin);
}

// Both headers are dereferenced unchecked; dispatch calls this only when they are present.
Reply CrossOriginLayer::preflight(const Request& request) const {
  const std::string& origin = *request.header("origin");
  const std::string& method = *request.header("access-control-request-method");
  const std::string* requested_headers = request.header("access-control-request-headers");
  Reply reply;
  // Failures are collected rather than returned at once, so the reply names them together, as in
  // "Disallowed CORS origin, method".
  std::vector<std::string> failures;
  if (origin_allowed(origin)) {
    if (any_origin_) reply.headers.push_back({"access-control-allow-origin", "*"});
    else {
      reply.headers.push_back({"access-control-allow-origin", origin});
      // The reply depends on the origin, and Vary keeps caches from giving it to another one. The
      // "*" reply above is the same for everyone and needs none.
      reply.headers.push_back({"vary", "Origin"});
    }
  } else {
    failures.push_back("origin");
    if (!any_origin_) reply.headers.push_back({"vary", "Origin"});
  }
  reply.headers.push_back({"access-control-allow-methods", join(settings_.allow_methods)});
  reply.headers.push_back({"access-control-max-age", std::to_string(settings_.max_age)});
  if (!contains(settings_.allow_methods, method)) failures.push_back("method");
  if (requested_headers) {
    if (any_header_) {
      // With any header allowed, the requested list is sent back as it came.
      reply.headers.push_back({"access-control-allow-headers", *requested_headers});
    } else {
      size_t start = 0;
      const std::string& text = *requested_headers;
      // With <= the empty piece after a trailing comma is checked as well, like any other name.
      while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        // Names are compared in lower case, so allow_headers has to list them that way.
        std::string name = vt::ascii_lower(text.substr(start, comma - start));
        // A piece of blanks becomes empty: npos erases everything here, and npos + 1 is 0 in the
        // next line.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!contains(settings_.allow_headers, name)) {
          failures.push_back("headers");
          // One refused name is enough, so "headers" is listed once.
          break;
        }
        start = comma + 1;
      }
    }
  }
  if (!failures.empty()) {
    reply.status = 400;
    reply.media_type = "text/plain; charset=utf-8";
    reply.body = "Disallowed CORS " + join(failures);
  } else {
    reply.status = 200;
    reply.media_type = "text/plain; charset=utf-8";
    reply.body = "OK";
  }
  return reply;
}

Task<Reply> CrossOriginLayer::dispatch(Request& request, const CallNext& call_next) const {
  const std::string* origin = request.header("origin");
  if (!origin) co_return co_await call_next();
  // An OPTIONS request without the method header is no preflight and goes to the application.
  if (request.method == "OPTIONS" && request.header("access-control-request-method")) co_return preflight(request);
  Reply reply = co_await call_next();
  add_headers(request, reply);
  co_return reply;
}

void CrossOriginLayer::add_headers(const Request& request, Reply& reply) const {
  const std::string* origin = request.header("origin");
  if (!origin) return;
  const bool has_cookie = request.header("cookie") != nullptr;
  // With credentials (cookies) a browser needs the origin itself rather than "*".
  if (any_origin_ && !has_cookie) {
    reply.set_header("access-control-allow-origin", "*");
  } else if (origin_allowed(*origin)) {
    // A request with a cookie gets here even when any origin is allowed, and is answered with its
    // own origin.
    reply.set_header("access-control-allow-origin", *origin);
    reply.set_header("vary", "Origin");
  }
  if (!settings_.expose_headers.empty())
    reply.set_header("access-control-expose-headers", join(settings_.expose_headers));
}

void PrettyJSONMiddleware::apply(const Request& request, Reply& response) {
  const std::string* pretty = request.query_param("pretty");
  if (pretty && *pretty == "false") return;
  // A prefix test, so "application/json; charset=utf-8" is taken too.
  if (response.media_type.rfind("application/json", 0) != 0) return;
  // The new body is framed by its own length, not by the one its handler gave the old.
  if (response.json) {
    response.body = indented_json(*response.json);
    response.json.reset();
    response.media_type = "application/json";
    response.content_length.reset();
    return;
  }
  try {
    // If parsing throws, the assignment never happens and the old body, type and length stay
    // together.
    response.body = indented_json(vt::json::parse(response.body));
    response.media_type = "application/json";
    response.content_length.reset();
  } catch (const std::exception&) {
    // Not JSON after all: the reply goes out as it was made.
  }
}

Task<Reply> PrettyJSONMiddleware::dispatch(Request& request, const CallNext& call_next) const {
  Reply response = co_await call_next();
  // The same tests as in apply, made before the stream is touched: draining first would buffer
  // replies that should pass through as streams.
  const std::string* pretty = request.query_param("pretty");
  if (pretty && *pretty == "false") co_return response;
  if (response.media_type.rfind("application/json", 0) != 0) co_return response;
  if (response.stream) {
    std::string body;
    if (!co_await read_all(*response.stream, body)) {
      // The pieces go out unindented, because a partial document cannot be parsed.
      response.stream = std::make_shared<CutAfter>(std::move(body));
      co_return response;
    }
    // apply parses response.body, so the drained text has to be there first.
    response.body = std::move(body);
    response.stream.reset();
  }
  apply(request, response);
  co_return response;
}

}  // namespace vt::api
