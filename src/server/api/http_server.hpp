#pragma once
// The HTTP/1.1 server: one event-loop thread serving keep-alive connections, each request
// handed to the application as a coroutine. While a request is in progress (from its handler's
// start until its reply is written) the server watches its connection and marks the request's
// client gone (Request::client) once the client closes it. Asio and Beast stay inside
// http_server.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/api/http_message.hpp"

namespace vt::api {

struct ServerLimits {
  std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
  std::uint32_t max_header_bytes = 32 * 1024;
  std::chrono::seconds idle_timeout{30};  // for the next request on a connection, and its header
  std::chrono::seconds io_timeout{60};    // for one read or write of a request or reply
  size_t blocking_threads = 4;            // threads for blocking work handed off by handlers
};

// How the server takes a request's body: kept whole, or parsed as a form while it arrives.
struct BodyPlan {
  enum class Kind { Raw, Multipart, UrlEncoded, Refuse };
  Kind kind = Kind::Raw;
  std::string boundary;  // Multipart
  int status = 400;      // Refuse: the reply's status and detail; the body is not read
  std::string detail;
};

// The application behind the server.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Decided once the header is read.
  virtual BodyPlan plan_body(const Request& request) = 0;
  // The reply to a request whose body has been read. Exceptions end in a 500 reply.
  virtual Task<Reply> handle(Request& request) = 0;
  // The reply to a request refused before its handler ran (too large, unreadable form body).
  virtual Reply refuse(const Request& request, int status, std::string detail) = 0;
};

// How a server's stop goes on once its grace is over, and when it is forced.
struct StopSteps {
  std::function<void()> end_waiting_work;  // once the grace is over: ends what no reply may wait for
  std::function<bool()> interrupted;       // polled; true forces the stop, ending its waits at once
  // A forced stop: what still runs for a request stores nothing from now on (abandon_work); the
  // work that had already stored (finishing_work) still gets its replies written, for at most
  // `finish_time`, before the connections close.
  std::function<void()> abandon_work;
  std::function<bool()> finishing_work;
  std::chrono::milliseconds finish_time{0};
  // Told on the loop thread (each may take the GIL): once, when the stop has had a moment and
  // still waits for `requests` requests or handlers' calls; and for each call of a cut stream
  // that is left running once its time is over, its request's method and path as sent.
  std::function<void(size_t requests)> tell_waiting;
  std::function<void(const std::string& method, const std::string& path)> tell_left;
};

class HttpServer {
 public:
  HttpServer(Dispatcher& dispatcher, ServerLimits limits);
  ~HttpServer();  // stops serving when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Throws vt::Error (Overflow) for a port outside 0-65535, as socket.bind does,
  // and vt::Error (OS) when the address cannot be used, with the text
  // Python servers give ("[Errno 98] error while attempting to bind on address (...): address
  // already in use").
  void bind(const std::string& host, int port);
  std::string bound_host() const;
  int bound_port() const;

  // Serves on a thread of its own until stop().
  void start();
  // Stops accepting and ends idle connections and standing streams (server-sent events that a GET
  // subscribed to); gives the requests in progress `grace` to finish. Then ends the work that they
  // still wait for, and waits until every request that reached its handler has written its reply
  // and its handler's call has returned, however long its handler takes; only then closes every
  // connection and joins the loop thread. The call of a streamed reply that was cut (a standing
  // stream that the stop ended, one whose client left, the stream of a reply that carries no
  // body) is waited for `grace` at most from the stop or the cut, whichever came later: its
  // client is gone, and the call may wait where nothing can end it. So is a streamed reply of any
  // kind whose client has closed its side of the connection and that has sent nothing for `grace`
  // since the stop, the client's leaving or its last piece: it is cut then, and its call left
  // at once if still running. A request still being read is closed unanswered: its work never
  // began. An interruption forces the stop (see StopSteps). Every wait but the one for handlers'
  // calls ends once no connection is left. Safe to call more than once.
  void stop(std::chrono::milliseconds grace, const StopSteps& steps = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::api
