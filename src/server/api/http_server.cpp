#include "server/api/http_server.hpp"

#include <utility>

#include <pybind11/pybind11.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <limits>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/os_files.hpp"
#include "server/api/loop_context.hpp"
#include "server/api/multipart_parser.hpp"
#include "server/api/transfer_coding.hpp"
#include "server/api/url_text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace vt::api {

namespace {

// A read error that means the request could not be parsed (as opposed to a connection that
// closed or timed out).
bool is_parse_error(const error_code& ec) {
  static const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_buffer;
}

// Server-sent events that a GET asked for: a subscription (the event stream, MCP's standing stream)
// that lasts as long as the client wants, unlike a reply streamed while its request's work runs.
bool is_subscription(const Request& request, const Reply& reply) {
  return request.method == "GET" && bare_media_type(reply.media_type) == "text/event-stream";
}

// Whether a reply carries a body: never to HEAD, never with a 1xx, 204 or 304 status.
bool carries_body(bool head, int status) { return !head && status >= 200 && status != 204 && status != 304; }

// The Date header, formatted once per second.
const std::string& date_text() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

// Receives a request body: kept whole, or parsed as a form as it arrives.
class BodySink {
 public:
  explicit BodySink(const BodyPlan& plan, Request& request) : plan_(plan), request_(request) {
    if (plan.kind == BodyPlan::Kind::Multipart) multipart_.emplace(plan.boundary);
  }
  void write(const char* data, size_t size) {
    if (multipart_) multipart_->feed(std::string_view(data, size));
    else request_.body.append(data, size);
  }
  void finish() {
    if (multipart_) {
      request_.form = multipart_->finish();
      request_.form_parsed = true;
    } else if (plan_.kind == BodyPlan::Kind::UrlEncoded) {
      request_.form = parse_urlencoded_form(request_.body);
      request_.form_parsed = true;
    }
  }

 private:
  const BodyPlan& plan_;
  Request& request_;
  std::optional<MultipartParser> multipart_;
};

}  // namespace

struct HttpServer::Impl {
  using Clock = std::chrono::steady_clock;

  struct Session {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {
      error_code ec;
      auto remote = stream.socket().remote_endpoint(ec);
      if (!ec) {
        client_host = remote.address().to_string();
        client_port = remote.port();
      }
    }
    beast::tcp_stream stream;
    std::string client_host;
    int client_port = 0;
    bool idle = true;
    std::shared_ptr<BodyStream> streaming;
    bool standing = false;    // the stream is a subscription, not a reply still being made
    bool in_request = false;  // its request has reached its handler and is not yet answered
    bool writing = false;     // its reply is being written
    std::shared_ptr<ClientPresence> client;  // of the request in progress
    // While its reply streams: whether it waits for the stream's next piece, since when, and
    // whether a stop cut the stream for its silence (its client gone).
    bool awaiting_piece = false;
    Clock::time_point awaiting_since;
    std::optional<Clock::time_point> cut_quiet_since;
  };

  // A handler's call still at work after its reply was written.
  struct RunningCall {
    std::string method;
    std::string path;
    // Its reply's stream was cut (its client is gone): a stop waits for it a bounded time only.
    bool cut = false;
    Clock::time_point cut_at;
    bool awaited = true;  // counted in calls_running
  };

  Impl(Dispatcher& dispatcher, ServerLimits limits) : dispatcher(dispatcher), limits(limits) {}

  Dispatcher& dispatcher;
  ServerLimits limits;
  asio::io_context io{1};
  std::optional<tcp::acceptor> acceptor;
  std::string host;
  int port = 0;
  std::thread loop_thread;
  std::unique_ptr<BlockingPool> blocking;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();
  // Keeps the loop running while it has nothing to do, until stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::unordered_set<std::shared_ptr<Session>> sessions;  // loop thread only
  std::atomic<size_t> session_count{0};                   // for the stopping thread
  std::atomic<size_t> requests_in_progress{0};            // sessions in_request, for the stopping thread
  std::atomic<size_t> replies_writing{0};                 // sessions writing, for the stopping thread
  std::atomic<size_t> calls_running{0};  // handlers' calls after their replies that a stop waits for
  std::unordered_set<std::shared_ptr<RunningCall>> running_calls;  // loop thread only
  bool stopping = false;                                  // loop thread only
  // Set by the stopping thread before the stop reaches the loop.
  StopSteps stop_steps;
  std::chrono::milliseconds grace{0};
  Clock::time_point stop_began;     // loop thread only
  std::atomic<bool> forced{false};  // the stop was forced: nothing more is told
  bool started = false;
  bool stopped = false;

  void run_loop() {
    PythonThreadScope python;
    LoopContext context{io, *blocking, gate};
    set_current_loop(&context);
    asio::co_spawn(io, accept_loop(), asio::detached);
    io.run();
    set_current_loop(nullptr);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: pause rather than spin.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket));
      sessions.insert(session);
      session_count = sessions.size();
      asio::co_spawn(io, serve_connection(session), asio::detached);
    }
  }

  Request make_request(const http::request_parser<http::buffer_body>& parser, Session& session) {
    const auto& header = parser.get();
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    const size_t question = request.target.find('?');
    request.raw_path = request.target.substr(0, question);
    // An absolute-form target ("http://host/path") carries the path after its authority.
    if (request.raw_path.rfind("http://", 0) == 0 || request.raw_path.rfind("https://", 0) == 0) {
      const size_t slash = request.raw_path.find('/', request.raw_path.find("//") + 2);
      request.raw_path = slash == std::string::npos ? "/" : request.raw_path.substr(slash);
    }
    if (question != std::string::npos) request.query_string = request.target.substr(question + 1);
    request.path = decode_path(request.raw_path);
    request.query = parse_query(request.query_string);
    request.headers.reserve(16);
    for (const auto& field : header)
      request.headers.push_back({vt::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                 std::string(field.value())});
    request.http_minor = header.version() % 10;
    request.client_host = session.client_host;
    request.client_port = session.client_port;
    request.server_host = host;
    request.server_port = port;
    return request;
  }

  // Writes a whole reply; false when the connection failed or was cut. A subscription's stream
  // ends once `client` (given for subscriptions) has gone.
  asio::awaitable<bool> write_reply(Session& session, Reply& reply, bool keep_alive, bool head, unsigned version,
                                    ClientPresence* client = nullptr) {
    finish_json_body(reply);
    error_code ec;
    const auto status = static_cast<http::status>(reply.status);
    // A reply to HEAD, a 204, a 304 and a 1xx are status and headers only, whatever their handler
    // sends or when: a body (or a chunk) after them would be read as the start of the next reply.
    const bool bodiless = !carries_body(head, reply.status);
    if (reply.stream && !bodiless) {
      if (client) client->when_gone([stream = reply.stream] { stream->cancel(); });
      co_return co_await write_stream(session, reply, keep_alive, version);
    }
    http::response<http::string_body> res{status, version};
    res.set(http::field::date, date_text());
    for (const auto& h : reply.headers) res.insert(h.name, h.value);
    if (!reply.media_type.empty()) res.set(http::field::content_type, reply.media_type);
    res.keep_alive(keep_alive);
    session.stream.expires_after(limits.io_timeout);
    const std::optional<std::uint64_t> declared = reply.content_length;
    if (bodiless) {
      // Its handler is told that the reply is over, and what it still sends is dropped as it comes,
      // so that an endless stream neither runs on nor fills memory.
      if (reply.stream) reply.stream->cancel();
      // A HEAD reply tells the length of the body it leaves out where that is known (its handler
      // gave it, or made the body whole), a 304 where its handler gave it; a 204 and a 1xx none.
      if (reply.status != 204 && reply.status >= 200) {
        if (declared) res.content_length(*declared);
        else if (!reply.stream && reply.status != 304) res.content_length(reply.body.size());
      }
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(session.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    if (!declared || *declared == reply.body.size()) {
      res.body() = std::move(reply.body);
      res.prepare_payload();
      co_await http::async_write(session.stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    // A body that does not come to the length its handler gave: the client gets that length and
    // what of the body fits short of it, then the connection ends, so no part passes for the whole.
    res.content_length(*declared);
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(session.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && reply.body.size() < *declared)
      co_await asio::async_write(session.stream, asio::buffer(reply.body), asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }

  // Sends a streamed body: framed by the length its handler gave, or with chunked transfer
  // encoding. A body that ends before it is whole (its stream fails, or stops short of the length)
  // or runs past its length is cut: the connection ends without its last chunk or short of its
  // length.
  asio::awaitable<bool> write_stream(Session& session, Reply& reply, bool keep_alive, unsigned version) {
    error_code ec;
    http::response<http::buffer_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::date, date_text());
    for (const auto& h : reply.headers) res.insert(h.name, h.value);
    if (!reply.media_type.empty()) res.set(http::field::content_type, reply.media_type);
    res.keep_alive(keep_alive);
    const std::optional<std::uint64_t> declared = reply.content_length;
    if (declared) res.content_length(*declared);
    else res.chunked(true);
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    session.streaming = reply.stream;
    session.stream.expires_after(limits.io_timeout);
    co_await http::async_write_header(session.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    std::uint64_t left = declared.value_or(0);
    while (!ec) {
      std::optional<std::string> piece;
      session.awaiting_piece = true;
      session.awaiting_since = Clock::now();
      try {
        piece = co_await reply.stream->next();
      } catch (...) {
        vt::rethrow_forced_unwind();
        session.awaiting_piece = false;
        // A stream that fails mid-way cannot change the status any more: end the connection.
        ec = asio::error::connection_aborted;
        break;
      }
      session.awaiting_piece = false;
      if (!piece) {
        if (declared && left > 0) ec = asio::error::connection_aborted;
        break;
      }
      if (piece->empty()) continue;
      session.stream.expires_after(limits.io_timeout);
      if (declared) {
        if (piece->size() > left) {
          ec = asio::error::connection_aborted;
          break;
        }
        left -= piece->size();
        co_await asio::async_write(session.stream, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      res.body().data = piece->data();
      res.body().size = piece->size();
      res.body().more = true;
      co_await http::async_write(session.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
    }
    if (!ec && !declared) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      session.stream.expires_after(limits.io_timeout);
      co_await http::async_write(session.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
    }
    if (ec) reply.stream->cancel();
    session.streaming.reset();
    co_return !ec;
  }

  // Whether the TCP connection is closed for both directions (reset), rather than only ended by
  // its client's side (CLOSE_WAIT), by the kernel's own account.
  static bool connection_closed(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
  }

  // While a request is in progress (its handler runs, then its reply is written), notices a client
  // that closes its side of the connection, or a connection that breaks, and marks the client
  // gone. Ends once `watching` turns false, or when the client sends more (a pipelined request:
  // it is still there).
  asio::awaitable<void> watch_client(std::shared_ptr<Session> session, std::shared_ptr<ClientPresence> client,
                                     std::shared_ptr<bool> watching) {
    for (;;) {
      error_code ec;
      co_await session->stream.socket().async_wait(tcp::socket::wait_read,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!*watching) co_return;
      bool broken = true;
      if (!ec) {
        char byte;
        const ssize_t n = ::recv(session->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) co_return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;  // woken for nothing
        // 0: the client ended its sending side, and may still read; or it reset the connection and
        // a write took the error first, which leaves the connection closed.
        broken = n < 0 || connection_closed(session->stream.socket().native_handle());
      }
      client->mark_gone(broken);
      co_return;
    }
  }

  // After refusing a request whose body was not read: lets the client read the reply before the
  // connection closes, discarding (never keeping) a bounded amount of what it still sends.
  asio::awaitable<void> linger(Session& session) {
    error_code ec;
    session.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char sink[16384];
    size_t discarded = 0;
    session.stream.expires_after(std::chrono::seconds(2));
    while (!ec && discarded < 1024 * 1024) {
      discarded += co_await session.stream.async_read_some(asio::buffer(sink),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // A plain-text refusal of a request that could not be read, after which the connection ends.
  asio::awaitable<void> send_plain(Session& session, http::status status, const char* text) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::date, date_text());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = text;
    res.prepare_payload();
    error_code ec;
    session.stream.expires_after(limits.io_timeout);
    co_await http::async_write(session.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await linger(session);
  }

  // Loop thread: marks what the stopping thread waits for, keeping its counts.
  static void mark(bool& flag, std::atomic<size_t>& count, bool on) {
    if (flag == on) return;
    flag = on;
    if (on) ++count;
    else --count;
  }
  void set_in_request(Session& session, bool on) { mark(session.in_request, requests_in_progress, on); }
  void set_writing(Session& session, bool on) { mark(session.writing, replies_writing, on); }

  // Runs what a handler's call still does after its reply, which a stop then waits for.
  // A cut call is waited for the grace from `cut_at` at most.
  void start_call(std::function<Task<void>()> until_done, const Request& request, bool cut, Clock::time_point cut_at) {
    auto call = std::make_shared<RunningCall>(RunningCall{request.method, request.raw_path, cut, cut_at});
    running_calls.insert(call);
    ++calls_running;
    asio::co_spawn(io, finish_call(std::move(until_done), call), asio::detached);
  }

  void stop_awaiting(RunningCall& call) {
    if (!call.awaited) return;
    call.awaited = false;
    --calls_running;
  }

  asio::awaitable<void> finish_call(std::function<Task<void>()> until_done, std::shared_ptr<RunningCall> call) {
    try {
      co_await until_done();
    } catch (...) {
      vt::rethrow_forced_unwind();
    }
    stop_awaiting(*call);
    running_calls.erase(call);
  }

  // While the server stops: leaves the calls of cut streams whose time is over (their client is
  // gone, and such a call may wait in a thread that nothing cancels, as a sync generator waiting
  // on a queue does), cuts and leaves likewise a streamed reply of any kind whose client is gone
  // and that has sent nothing for the grace, and says once, after a moment, how many requests
  // the stop waits for.
  asio::awaitable<void> watch_stop() {
    constexpr auto kTick = std::chrono::milliseconds(100);
    constexpr auto kSettle = std::chrono::milliseconds(500);  // what ends in this time goes unmentioned
    asio::steady_timer timer(io);
    bool told = false;
    while (!forced) {
      timer.expires_after(kTick);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (forced) break;
      const auto now = Clock::now();
      for (const auto& session : sessions) {
        if (!session->streaming || session->standing || !session->awaiting_piece || session->cut_quiet_since ||
            !session->client || !session->client->gone())
          continue;
        const auto quiet_since = std::max({session->awaiting_since, session->client->gone_at(), stop_began});
        if (now < quiet_since + grace) continue;
        // The stream ends; its call, when still running, is left at the next round: its time is over.
        session->cut_quiet_since = quiet_since;
        session->streaming->cancel();
      }
      for (const auto& call : running_calls) {
        if (!call->cut || !call->awaited || now < std::max(call->cut_at, stop_began) + grace) continue;
        stop_awaiting(*call);
        if (stop_steps.tell_left) stop_steps.tell_left(call->method, call->path);
      }
      if (!told && now >= stop_began + kSettle) {
        told = true;
        size_t waiting = calls_running.load();
        for (const auto& session : sessions)
          if (!session->idle && !session->standing) ++waiting;
        if (waiting > 0 && stop_steps.tell_waiting) stop_steps.tell_waiting(waiting);
      }
    }
  }

  asio::awaitable<void> serve_connection(std::shared_ptr<Session> session) {
    beast::flat_buffer buffer;
    try {
      co_await serve_requests(session, buffer);
    } catch (...) {
      vt::rethrow_forced_unwind();
    }
    set_in_request(*session, false);
    set_writing(*session, false);
    error_code ec;
    session->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    session->stream.close();
    sessions.erase(session);
    session_count = sessions.size();
  }

  using Parser = http::request_parser<http::buffer_body>;

  // How reading a request body ended.
  struct BodyOutcome {
    enum Kind { Read, TooLarge, BadForm, Malformed, Lost };
    BodyOutcome(Kind kind = Read, std::string form_error = {}) : kind(kind), form_error(std::move(form_error)) {}
    Kind kind;
    std::string form_error;
  };

  // Reads the body through the sink that the plan asks for (parsing a form as it arrives).
  asio::awaitable<BodyOutcome> read_body(Session& session, beast::flat_buffer& buffer, Parser& parser,
                                         Request& request, const BodyPlan& plan, std::vector<char>& chunk) {
    error_code ec;
    if (!parser.is_done()) {
      const std::string* expect = request.header("expect");
      if (expect && vt::ascii_iequals(*expect, "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        session.stream.expires_after(limits.io_timeout);
        co_await asio::async_write(session.stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return BodyOutcome{BodyOutcome::Lost};
      }
      parser.body_limit(limits.max_body_bytes);
      if (auto length = parser.content_length(); length && plan.kind == BodyPlan::Kind::Raw)
        request.body.reserve(static_cast<size_t>(*length));
    }
    BodySink sink(plan, request);
    try {
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        session.stream.expires_after(limits.io_timeout);
        co_await http::async_read(session.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::body_limit) co_return BodyOutcome{BodyOutcome::TooLarge};
        if (ec) co_return BodyOutcome{is_parse_error(ec) ? BodyOutcome::Malformed : BodyOutcome::Lost};
        sink.write(chunk.data(), chunk.size() - parser.get().body().size);
      }
      sink.finish();
    } catch (const FormError& e) {
      co_return BodyOutcome{BodyOutcome::BadForm, e.what()};
    }
    co_return BodyOutcome{};
  }

  // Reads a request's head into the parser. Beast bounds only the part of a head it has not
  // parsed yet (the request line and fields parsed in earlier reads do not count), so the limit
  // is applied here to the whole head: every byte from the request line to the blank line that
  // ends the head, however the reads split it. The parser stops at the head's end, so bytes of
  // a pipelined request in the same read are left in the buffer and not counted.
  asio::awaitable<error_code> read_head(Session& session, beast::flat_buffer& buffer, Parser& parser) {
    size_t parsed = 0;
    error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        const size_t used = parser.put(buffer.data(), ec);
        parsed += used;
        buffer.consume(used);
        if (parsed > limits.max_header_bytes) co_return http::error::header_limit;
        if (ec != http::error::need_more) co_return ec;  // no error: the head is complete
      }
      // Only head bytes are buffered while the head is incomplete.
      if (parsed + buffer.size() > limits.max_header_bytes) co_return http::error::header_limit;
      const size_t received = co_await session.stream.async_read_some(
          buffer.prepare(beast::read_size(buffer, 65536)), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(received);
      if (ec) co_return ec;
    }
  }

  asio::awaitable<void> serve_requests(const std::shared_ptr<Session>& owner, beast::flat_buffer& buffer) {
    Session& session = *owner;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      session.idle = true;
      if (stopping) co_return;
      Parser parser;
      parser.header_limit(limits.max_header_bytes);
      // The body limit is checked once the whole header is in (below), so that a refused request
      // still has all its headers for the reply's layers. (No limit at all cannot be asked for:
      // Boost 1.74 compares a declared length with an empty limit as exceeding it.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      session.stream.expires_after(limits.idle_timeout);
      error_code ec = co_await read_head(session, buffer, parser);
      session.idle = false;
      if (ec == http::error::header_limit) {
        co_await send_plain(session, http::status::request_header_fields_too_large, "Request Header Fields Too Large");
        co_return;
      }
      if (ec) {
        if (is_parse_error(ec)) co_await send_plain(session, http::status::bad_request, "Invalid HTTP request received.");
        co_return;
      }
      Request request = make_request(parser, session);
      // A body whose end is unknown cannot be told from the requests after it: none is read.
      if (const int refusal = transfer_coding_refusal(request)) {
        if (refusal == 501)
          co_await send_plain(session, http::status::not_implemented, "Only Transfer-Encoding: chunked is supported.");
        else
          co_await send_plain(session, http::status::bad_request, "Invalid HTTP request received.");
        co_return;
      }
      const unsigned version = parser.get().version();
      const bool head = request.method == "HEAD";
      const auto declared_length = parser.content_length();
      if (declared_length && *declared_length > limits.max_body_bytes) {
        co_await refuse_and_close(session, request, 413, too_large_text(), version, head);
        co_return;
      }
      const BodyPlan plan = dispatcher.plan_body(request);
      if (plan.kind == BodyPlan::Kind::Refuse) {
        co_await refuse_and_close(session, request, plan.status, plan.detail, version, head);
        co_return;
      }
      const BodyOutcome body = co_await read_body(session, buffer, parser, request, plan, chunk);
      switch (body.kind) {
        case BodyOutcome::Read: break;
        case BodyOutcome::Lost: co_return;
        case BodyOutcome::Malformed:
          co_await send_plain(session, http::status::bad_request, "Invalid HTTP request received.");
          co_return;
        case BodyOutcome::TooLarge:
          co_await refuse_and_close(session, request, 413, too_large_text(), version, head);
          co_return;
        case BodyOutcome::BadForm:
          // The rest of an unreadable body is not read: the connection ends after the reply.
          if (!parser.is_done()) {
            co_await refuse_and_close(session, request, 400, body.form_error, version, head);
            co_return;
          }
          break;
      }
      Reply reply;
      // Watches the client from the moment its request reaches its handler until the reply is written.
      auto watching = std::make_shared<bool>(false);
      if (body.kind == BodyOutcome::BadForm) {
        reply = dispatcher.refuse(request, 400, body.form_error);
      } else {
        set_in_request(session, true);
        request.client = std::make_shared<ClientPresence>();
        session.client = request.client;
        *watching = true;
        asio::co_spawn(io, watch_client(owner, request.client, watching), asio::detached);
        try {
          reply = co_await dispatcher.handle(request);
        } catch (...) {
          vt::rethrow_forced_unwind();
          reply = text_reply(500, "Internal Server Error");
        }
      }
      const bool keep = parser.get().keep_alive() && !stopping;
      session.standing = reply.stream && is_subscription(request, reply);
      // A subscription lasts as long as its client wants: a stop cuts it rather than wait for it
      // (then waits for its handler's call, below), and one made while the server stops ends at
      // once, as those already made did.
      if (session.standing) set_in_request(session, false);
      if (session.standing && stopping) reply.stream->cancel();
      set_writing(session, !session.standing);
      const bool written =
          co_await write_reply(session, reply, keep, head, version, session.standing ? request.client.get() : nullptr);
      if (*watching) {
        *watching = false;
        error_code ignored;
        session.stream.socket().cancel(ignored);
      }
      // A handler's call that goes on after its reply (work after an application's last body
      // message, or after its stream was cut) keeps its request in progress for a stop; the
      // connection goes on to its next request meanwhile, as ASGI servers let it.
      if (reply.until_done)
        start_call(std::move(reply.until_done), request, reply.stream && (!written || !carries_body(head, reply.status)),
                   session.cut_quiet_since.value_or(Clock::now()));
      set_writing(session, false);
      set_in_request(session, false);
      session.standing = false;
      session.client.reset();
      session.cut_quiet_since.reset();
      if (!written || !keep) co_return;
    }
  }

  std::string too_large_text() const {
    return "Request body too large: the limit is " + std::to_string(limits.max_body_bytes) + " bytes";
  }

  asio::awaitable<void> refuse_and_close(Session& session, const Request& request, int status, const std::string& detail,
                                         unsigned version, bool head) {
    Reply reply = dispatcher.refuse(request, status, detail);
    if (co_await write_reply(session, reply, false, head, version)) co_await linger(session);
  }

  // Loop thread: the first step of stopping. A reply that streams while its request's work goes
  // on (an MCP tool call's) is no subscription: it has the grace like any other.
  void begin_stop() {
    stopping = true;
    stop_began = Clock::now();
    asio::co_spawn(io, watch_stop(), asio::detached);
    error_code ec;
    if (acceptor) acceptor->close(ec);
    for (const auto& session : sessions) {
      if (session->idle) session->stream.socket().cancel(ec);
      if (session->streaming && session->standing) session->streaming->cancel();
    }
  }

  // Closes every connection, or (`keep_requests`) every one but those whose request has reached
  // its handler and is not yet answered.
  void close_all(bool keep_requests = false) {
    error_code ec;
    for (const auto& session : sessions) {
      if (keep_requests && session->in_request) continue;
      if (session->streaming) session->streaming->cancel();
      session->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      session->stream.socket().close(ec);
    }
  }
};

HttpServer::HttpServer(Dispatcher& dispatcher, ServerLimits limits) : impl_(std::make_unique<Impl>(dispatcher, limits)) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds(0)); }

void HttpServer::bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw vt::Error(vt::ErrorKind::Overflow, "bind(): port must be 0-65535.");
  vt::GilReleaseIfHeld release;
  auto& impl = *impl_;
  error_code ec;
  tcp::resolver resolver(impl.io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  const std::string where = "('" + host + "', " + std::to_string(port) + ")";
  if (ec || results.empty())
    throw vt::Error::os_described(-2, "error while attempting to bind on address " + where + ": " +
                                          (ec ? ec.message() : "no address"));
  error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl.io);
    acceptor.open(entry.endpoint().protocol(), last);
    if (last) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    acceptor.bind(entry.endpoint(), last);
    if (last) continue;
    acceptor.listen(2048, last);
    if (last) continue;
    impl.acceptor.emplace(std::move(acceptor));
    impl.host = entry.endpoint().address().to_string();
    impl.port = impl.acceptor->local_endpoint().port();
    return;
  }
  std::string message = last.message();
  if (!message.empty()) message[0] = vt::ascii_lower(message[0]);
  throw vt::Error::os_described(last.value(), "error while attempting to bind on address " + where + ": " + message);
}

std::string HttpServer::bound_host() const { return impl_->host; }

int HttpServer::bound_port() const { return impl_->port; }

void HttpServer::start() {
  auto& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  impl.blocking = std::make_unique<BlockingPool>(impl.limits.blocking_threads);
  impl.loop_thread = std::thread([&impl] { impl.run_loop(); });
}

void HttpServer::stop(std::chrono::milliseconds grace, const StopSteps& steps) {
  auto& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  impl.stop_steps = steps;
  impl.grace = grace;
  {
    vt::GilReleaseIfHeld release;
    using Clock = std::chrono::steady_clock;
    bool interrupted = false;
    auto next_poll = Clock::now();
    // Waits while a connection or a handler's call is left and `go_on()` holds; until an
    // interruption, when polled.
    const auto wait_while = [&](auto go_on, bool poll = true) {
      while ((impl.session_count.load() > 0 || (poll && impl.calls_running.load() > 0)) && !(poll && interrupted) &&
             go_on()) {
        if (poll && steps.interrupted && Clock::now() >= next_poll) {
          next_poll = Clock::now() + std::chrono::milliseconds(100);
          if ((interrupted = steps.interrupted())) {
            impl.forced = true;
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    asio::post(impl.io, [&impl] { impl.begin_stop(); });
    const auto grace_end = Clock::now() + grace;
    wait_while([&] { return Clock::now() < grace_end; });
    if (steps.end_waiting_work) steps.end_waiting_work();
    const auto in_progress = [&] { return impl.requests_in_progress.load() > 0 || impl.calls_running.load() > 0; };
    wait_while(in_progress);
    if (!interrupted) {
      // A request still being read never began: its connection closes. One whose handler began
      // meanwhile is answered first.
      auto closed = std::make_shared<std::atomic<bool>>(false);
      asio::post(impl.io, [&impl, closed] {
        impl.close_all(true);
        *closed = true;
      });
      wait_while([&] { return !*closed || in_progress(); });
    }
    if (interrupted) {
      // Forced: what still runs stores nothing; what has stored is answered, if it can be soon.
      if (steps.abandon_work) steps.abandon_work();
      const auto finish_end = Clock::now() + steps.finish_time;
      const auto in_time = [&] { return Clock::now() < finish_end; };
      wait_while([&] { return in_time() && steps.finishing_work && steps.finishing_work(); }, false);
      // The loop takes up the handlers of the work just finished before this round trip returns,
      // and they write their replies.
      auto round_trip = std::make_shared<std::atomic<bool>>(false);
      asio::post(impl.io, [round_trip] { *round_trip = true; });
      wait_while([&] { return in_time() && !*round_trip; }, false);
      wait_while([&] { return in_time() && impl.replies_writing.load() > 0; }, false);
    }
    asio::post(impl.io, [&impl] { impl.close_all(); });
    const auto closed_by = Clock::now() + std::chrono::milliseconds(500);
    wait_while([&] { return Clock::now() < closed_by; }, false);
    impl.work.reset();
    impl.io.stop();
    impl.loop_thread.join();
    impl.blocking.reset();
    std::lock_guard lock(impl.gate->mutex);
    impl.gate->open = false;
  }
}

}  // namespace vt::api
