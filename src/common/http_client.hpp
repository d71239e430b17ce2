#pragma once
// Blocking HTTP(S) client on libcurl for every outbound request of the package.
//
// perform() may be called from any thread. When the calling thread holds the GIL it is released
// while the transfer runs and taken back about every 100 ms to run Python's signal handlers, so
// Ctrl-C ends a transfer promptly with KeyboardInterrupt (pybind11::error_already_set). Threads
// that do not hold the GIL, Python's or not, just wait.
//
// Time-outs: `connect_timeout` bounds connecting, `read_timeout` bounds each wait for data once
// connected (a slow but steady transfer never times out), `total_timeout` bounds the whole
// transfer when set. Error texts never contain the URL, which may carry credentials.
//
// A transfer on a thread whose work the interpreter's exit stops (interpreter_exit.hpp: the
// server's threads and worker pools) is cancelled by that exit, and also by a server's stop once
// its grace is over (cut_serving_transfers), unless it is the program's own work
// (ProgramWorkOnThisThread).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vt::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which redirect replies are followed; a redirect that is not followed is the reply.
enum class Redirects {
  none,
  // 301, 302, 303, 307 and 308 with a Location on the same scheme, host and port (see
  // url_origin.hpp), at most kMaxSameOriginRedirects times: for requests that carry credentials
  // in their address, body or headers. As browsers do, a POST goes on as a GET without body after
  // 301, 302 and 303, other methods but HEAD after 302 and 303; 307 and 308 repeat the request.
  same_origin,
  any,  // to any HTTP(S) address, at most 30 times
};
constexpr int kMaxSameOriginRedirects = 5;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE (any other token is sent as is)
  std::string url;
  Headers headers;             // sent as given
  std::string body;            // request body for POST/PUT (and DELETE when not empty)
  double connect_timeout = 30; // seconds to connect
  double read_timeout = 30;    // seconds without receiving data before failing (0: none)
  double total_timeout = 0;    // whole-transfer limit in seconds (0: none)
  Redirects redirects = Redirects::any;
  std::string ca_file;         // CA bundle to verify against (tests); TLS is always verified
  bool bypass_proxy = false;   // connect directly, whatever the proxy settings say (local servers)
  // Connect to this "host:port" instead of the URL's host and port, whatever the URL names (an
  // IPv6 host in brackets; an empty part keeps the URL's own). The URL still gives the Host
  // header and the name TLS verifies. Empty: connect where the URL says.
  std::string connect_to;
  // Largest reply body taken, in bytes: a reply that goes past it ends the transfer as it
  // arrives with "Reply larger than N bytes" (an Error of kind OS), whether a sink takes the
  // body or not. An error status that raise_for_status reports keeps only the start of its body
  // and is not bounded. 0: no bound.
  std::size_t max_body = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // final response's headers, names lower-cased, in order
  std::string body; // empty when a sink took the body
  // First header of that (lower-case) name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Failure of a request. `status()` is the reply status for status errors and 0 otherwise;
// `body()` holds the start of an error reply's body (at most 64 KiB). `reason()` is the reply's
// reason phrase for status errors, and for other failures the system's text for what went wrong
// ("Connection refused"). `request_sent()` is false when the failure came before the whole
// request had gone out (no connection, a failed or timed-out send).
class Error : public vt::Error {
 public:
  Error(ErrorKind kind, const std::string& message, long status = 0, std::string body = {})
      : vt::Error(kind, message), status_(status), body_(std::move(body)), reason_(message) {}
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  const std::string& reason() const noexcept { return reason_; }
  bool request_sent() const noexcept { return request_sent_; }

  Error& with_reason(std::string reason) {
    reason_ = std::move(reason);
    return *this;
  }
  Error& unsent() {
    request_sent_ = false;
    return *this;
  }

 private:
  long status_;
  std::string body_;
  std::string reason_;
  bool request_sent_ = true;
};

// Called for each block of the body as it arrives (blocks of at most 8192 bytes); an exception
// thrown by the sink aborts the transfer and propagates.
using BodySink = std::function<void(std::string_view block)>;

// Called once with the final reply's status and headers, before the first body block (or at the
// end when the body is empty). Not called for a reply that raise_for_status turns into an error.
// An exception thrown here aborts the transfer and propagates.
using HeadersSink = std::function<void(long status, const Headers& headers)>;

// Performs the request. Throws vt::http::Error for failures to connect, time-outs (kind Timeout),
// broken transfers (body shorter than content-length) and, when `raise_for_status` is true,
// statuses outside 200-299 ("HTTP error 404 Not Found"); all of kind OS except the time-outs, so
// they reach Python as OSError / TimeoutError. Exceptions of the sinks propagate unchanged.
Response perform(const Request& request, const BodySink& sink = {}, bool raise_for_status = true,
                 const HeadersSink& on_headers = {});

// From cut_serving_transfers(true) until cut_serving_transfers(false), every transfer on a thread
// whose work the interpreter's exit stops ends at once with "Transfer cancelled: the server is
// stopping" (an Error of kind OS): those in progress within about 100 ms, later ones before they
// connect. A server's stop cuts them once its grace is over, so that no outgoing transfer holds
// the stop or the work it waits for; serving again lifts the cut. Any thread.
void cut_serving_transfers(bool cut);

// Parses a header block's lines into `headers` (names lower-cased, values trimmed). A status
// line ("HTTP/...") starts a new reply: earlier headers are dropped and its status is returned.
// Exposed for tests.
std::optional<long> parse_header_line(std::string_view line, Headers& headers);

}  // namespace vt::http
