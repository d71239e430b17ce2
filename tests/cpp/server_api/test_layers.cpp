/*
 * Drives the JSON indenting layer and the cross-origin layer directly, without a server or socket.
 * Each test builds a request, passes a coroutine that stands for the rest of the application, and
 * runs the dispatch to its end on a private event loop. The replies show what a layer rewrote, and
 * flags in the test doubles show whether it read a stream or called the next handler.
 */
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/api/layers.hpp"

using namespace vt::api;

namespace {

// Blocks until the task is done: io.run() returns once no work is left, and by then the completion
// callback has stored either the value or the exception.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    // After an exception the value is only a placeholder, so it is not kept.
    if (!e) out = std::move(value);
  });
  io.run();
  // This must come before out is read, since out is empty after a failure.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A streamed body in fixed pieces; remembers whether anyone read it.
class Pieces : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<std::optional<std::string>> next() override {
    // Set before the end check, so even a read that finds no pieces counts.
    read = true;
    if (index_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[index_++];
  }
  bool read = false;

 private:
  std::vector<std::string> pieces_;
  size_t index_ = 0;
};

Request request_with(std::vector<std::pair<std::string, std::string>> query = {}, Headers headers = {}) {
  Request r;
  r.method = "GET";
  r.query = std::move(query);
  r.headers = std::move(headers);
  return r;
}

Reply pretty(Request& request, Reply reply) {
  PrettyJSONMiddleware layer;
  // The lambda refers to the local reply, which stays alive because run doesn't return before the
  // coroutine has finished.
  return run(layer.dispatch(request, [&]() -> Task<Reply> { co_return std::move(reply); }));
}

}  // namespace

TEST(PrettyJSON, IndentsJsonBodiesAndStreams) {
  Request request = request_with();
  Reply made = text_reply(404, "{\"detail\":\"Not Found\",\"text\":\"\xed\x95\x9c\"}", "application/json; charset=utf-8");
  made.headers.push_back({"x-kept", "1"});
  Reply out = pretty(request, made);
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.media_type, "application/json");
  // The Korean letter stays as UTF-8 and is not turned into an escape; the charset parameter has
  // gone from the media type.
  EXPECT_EQ(out.body, "{\n  \"detail\": \"Not Found\",\n  \"text\": \"\xed\x95\x9c\"\n}");
  EXPECT_EQ(*out.header("x-kept"), "1");

  Reply streamed;
  streamed.media_type = "application/json";
  // No piece is valid JSON by its place in the body alone, so the layer has to join the whole
  // stream before it can indent. The result is a plain body and the stream is gone.
  streamed.stream = std::make_shared<Pieces>(std::vector<std::string>{"[1,", "{\"a\":[]}", "]"});
  out = pretty(request, std::move(streamed));
  EXPECT_FALSE(out.stream);
  EXPECT_EQ(out.body, "[\n  1,\n  {\n    \"a\": []\n  }\n]");
}

TEST(PrettyJSON, LeavesOtherRepliesAsMade) {
  Request request = request_with();
  // The streamed text is valid JSON, so the media type alone must keep the layer away from it.
  for (const char* media : {"text/event-stream", "text/csv; charset=utf-8", "image/jpeg", "text/html; charset=utf-8"}) {
    auto stream = std::make_shared<Pieces>(std::vector<std::string>{"{\"a\":1}"});
    Reply made;
    made.media_type = media;
    made.stream = stream;
    Reply out = pretty(request, made);
    EXPECT_EQ(out.stream, stream) << media;
    // Reading an event stream here would hold its events back until the stream ended.
    EXPECT_FALSE(stream->read) << media;
  }
  // A JSON media type with an empty, wrong or cut-off body must pass through byte for byte.
  for (const char* body : {"", "not json", "{\"a\":"}) {
    Reply out = pretty(request, text_reply(200, body, "application/json"));
    EXPECT_EQ(out.body, body);
  }
  Request compact = request_with({{"pretty", "false"}});
  Reply out = pretty(compact, json_reply(Json{{"a", 1}}));
  ASSERT_TRUE(out.json);  // written compact when sent
}

TEST(CrossOrigin, PreflightAndSimpleReplies) {
  CrossOriginSettings settings;
  settings.allow_origins = {"https://a.example"};
  settings.allow_methods = {"GET", "POST"};
  settings.allow_headers = {"x-one"};
  settings.expose_headers = {"Mcp-Session-Id"};
  CrossOriginLayer layer(settings);
  bool reached = false;
  auto next = [&]() -> Task<Reply> {
    reached = true;
    co_return json_reply(Json::object());
  };
  // The asked header X-One matches the allowed x-one, as header names ignore case.
  Request preflight = request_with({}, {{"origin", "https://a.example"},
                                        {"access-control-request-method", "POST"},
                                        {"access-control-request-headers", "X-One"}});
  preflight.method = "OPTIONS";
  Reply out = run(layer.dispatch(preflight, next));
  // A preflight is answered by the layer itself and never gets to the handler.
  EXPECT_FALSE(reached);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(*out.header("access-control-allow-origin"), "https://a.example");
  EXPECT_EQ(*out.header("access-control-allow-methods"), "GET, POST");

  Request refused = request_with({}, {{"origin", "https://b.example"},
                                      {"access-control-request-method", "PUT"},
                                      {"access-control-request-headers", "x-two"}});
  refused.method = "OPTIONS";
  out = run(layer.dispatch(refused, next));
  EXPECT_EQ(out.status, 400);
  // One reply names each failed check, in the order origin, method, headers.
  EXPECT_EQ(out.body, "Disallowed CORS origin, method, headers");

  Request simple = request_with({}, {{"origin", "https://a.example"}});
  out = run(layer.dispatch(simple, next));
  EXPECT_TRUE(reached);
  EXPECT_EQ(*out.header("access-control-allow-origin"), "https://a.example");
  // Tells caches that the reply depends on the Origin header, so one origin's copy isn't served to
  // another.
  EXPECT_EQ(*out.header("vary"), "Origin");
  EXPECT_EQ(*out.header("access-control-expose-headers"), "Mcp-Session-Id");
}
