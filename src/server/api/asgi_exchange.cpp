#include "server/api/asgi_exchange.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_console.hpp"
#include "server/api/ended_calls.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

std::string bytes_of(py::handle value) {
  if (value.is_none()) return {};
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  return py::bytes(py::reinterpret_borrow<py::object>(value)).cast<std::string>();
}

py::dict disconnect_message() {
  py::dict m;
  m["type"] = "http.disconnect";
  return m;
}

// Asyncio thread: the send() calls that waited on `futures` go on.
void resume(const std::vector<py::object>& futures) {
  for (const py::object& future : futures)
    if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
}

// Asyncio thread: the send() calls that wait for the connection to drain go on.
void resume_waiting_senders(Exchange& ex) { resume(std::exchange(ex.drained, {})); }

// Asyncio thread: gives the application http.disconnect as what a receive() call returns. A send()
// that waits for the connection goes on a turn later, as the connection's end ends its wait: an
// application that stops its sending task once told (Starlette's and sse-starlette's streams
// cancel it) has done so by then, in that send(). Its stream's generator, left suspended at its
// yield, is then closed in a task of its own once the sending task has ended (ended_calls.hpp),
// where its `finally` blocks may await; a cancellation that met the generator in its own await
// would cut those awaits short.
void tell_disconnect(Exchange& ex, py::object& future) {
  {
    std::lock_guard lock(ex.mutex);
    ex.told_gone = true;
    ex.send_waits = false;
  }
  future.attr("set_result")(disconnect_message());
  if (!ex.drained.empty())
    ex.loop.attr("call_soon")(py::cpp_function([senders = std::exchange(ex.drained, {})] { resume(senders); }));
}

// Asyncio thread: answers the receive() calls still awaited with http.disconnect. One that was
// cancelled (awaited with a time-out) is left alone: the next call is answered at once. With none
// to answer, the send() calls that need not wait go on at once.
void deliver_disconnect(Exchange& ex) {
  bool told = false;
  for (py::object& future : std::exchange(ex.pending_receives, {})) {
    if (future.attr("done")().cast<bool>()) continue;
    tell_disconnect(ex, future);
    told = true;
  }
  if (told) return;
  bool waits;
  {
    std::lock_guard lock(ex.mutex);
    waits = ex.send_waits;
  }
  if (!waits) resume_waiting_senders(ex);
}

void notify(Exchange& ex) {
  if (ex.wake) ex.wake();
}

bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// The Content-Length that an application's reply headers give, if any; one that is no whole
// number (or two that differ) is the application's error. GIL held.
std::optional<std::uint64_t> declared_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (!vt::ascii_iequals(h.name, "content-length")) continue;
    std::string_view text = h.value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || (length && *length != value))
      throw py::value_error("Invalid Content-Length header: " + std::string(py::repr(to_bytes(h.value))));
    length = value;
  }
  return length;
}

void take_start(Exchange& ex, const py::dict& message) {
  const int status = message["status"].cast<int>();
  Headers headers;
  if (message.contains("headers")) {
    for (py::handle pair : message["headers"]) {
      py::sequence item = py::reinterpret_borrow<py::sequence>(pair);
      headers.push_back({bytes_of(item[0]), bytes_of(item[1])});
    }
  }
  const std::optional<std::uint64_t> declared = declared_length(headers);
  std::lock_guard lock(ex.mutex);
  ex.declared_length = declared;
  ex.headers = std::move(headers);
  ex.status = status;
}

// Queues a body piece for the connection; true once the body is complete. The piece is copied only
// while the connection can carry it: one sent after the reply was cut is only measured.
bool take_body(Exchange& ex, const py::dict& message) {
  const py::object body = message.contains("body") ? py::object(message["body"]) : py::object(py::none());
  const bool more = message.contains("more_body") && py::bool_(message["more_body"]);
  bool cut;
  {
    std::lock_guard lock(ex.mutex);
    cut = ex.cut;
  }
  std::string piece;
  std::size_t size = 0;
  if (cut && py::isinstance<py::bytes>(body)) size = static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr()));
  else size = (piece = bytes_of(body)).size();
  std::lock_guard lock(ex.mutex);
  if (ex.body_done) return true;
  // A body framed by its own length must come to it exactly, as ASGI servers require.
  if (ex.declared_length && !ex.head && ex.status && has_body(*ex.status)) {
    if (size > *ex.declared_length - ex.sent_length)
      throw std::runtime_error("Response content longer than Content-Length");
    ex.sent_length += size;
    if (!more && ex.sent_length < *ex.declared_length)
      throw std::runtime_error("Response content shorter than Content-Length");
  }
  if (!piece.empty() && !ex.cut) {
    ex.unwritten += piece.size();
    ex.chunks.push_back(std::move(piece));
  }
  if (!more) {
    ex.body_done = true;
    ex.ended_when_told = ex.told_gone && !ex.declared_length;
  }
  return ex.body_done;
}

void set_result_if_pending(const py::object& future) {
  if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
}

// A future of the loop for a send() to wait on. Once a cancellation lands in it, the frames of the
// calls that the task awaiting it is suspended in are cleared when that task ends (ended_calls.hpp).
py::object send_future(Exchange& ex) {
  if (!ex.note_cancel) {
    ex.note_cancel = py::cpp_function([](const py::object& task, const py::object& future) {
      if (future.attr("cancelled")().cast<bool>()) clear_frames_once_ended(task);
    });
    ex.resolve = py::cpp_function(&set_result_if_pending);
  }
  py::object future = ex.loop.attr("create_future")();
  ex.left->watch(future, ex.note_cancel);
  return future;
}

// What send() returns: the one place where it waits. A body message waits while too much of the
// body waits to be written, unless the reply is cut. Once the client has gone or the reply is cut,
// send() does not suspend until the applications whose clients have gone have kept the loop too long
// (left_clients.hpp), and from then on suspends (for one turn of the loop) every time: one that
// awaits nothing between its send() calls still hears (http.disconnect) that its client is gone, at
// the cost of one stretch, while one that awaits something soon enough is cancelled in its own
// await (see tell_disconnect).
py::object after_send(Exchange& ex, bool body) {
  bool wait;
  bool gone;
  {
    std::lock_guard lock(ex.mutex);
    gone = ex.client_gone || ex.cut;
    wait = body && !ex.cut && ex.status && ex.unwritten > kHighWater;
    if (wait) ex.send_waits = true;  // cleared once drained, for every sender that waits
  }
  if (wait) return ex.drained.emplace_back(send_future(ex));
  if (!gone || (!ex.stretched && !ex.left->kept_too_long())) return ex.done;
  ex.stretched = true;
  py::object future = send_future(ex);
  ex.loop.attr("call_soon")(ex.resolve, future);
  return future;
}

// The application ended, or the connection was cut, before its body was whole.
struct BodyBroken : std::exception {
  const char* what() const noexcept override { return "the application's reply body ended before it was whole"; }
};

// The reply body as the application sends it. A client that left (or only ended its sending side)
// is sent what the application still sends; the body ends whole only with the application's last
// body message, and only when that came before the application was told that its client left or
// met the body's own length (one it ended once told may have been cut short).
class GatewayStream : public BodyStream {
 public:
  GatewayStream(std::shared_ptr<Exchange> ex, std::shared_ptr<Notifier> notifier)
      : ex_(std::move(ex)), notifier_(std::move(notifier)) {}

  // A stream dropped before its end (its reply was replaced, the server closes) is cut, so that its
  // application neither waits in send() nor sends on for nothing.
  ~GatewayStream() override {
    if (!ended_) client_left(ex_, true);
  }

  // Called once the piece handed out before has been written.
  Task<std::optional<std::string>> next() override {
    bool release;
    {
      std::lock_guard lock(ex_->mutex);
      release = ex_->written(std::exchange(ex_->writing, 0));
    }
    if (release) ex_->bell->ring(ex_);
    for (;;) {
      {
        std::lock_guard lock(ex_->mutex);
        if (!ex_->chunks.empty() && !ex_->cut) {
          std::string piece = std::move(ex_->chunks.front());
          ex_->chunks.pop_front();
          ex_->writing = piece.size();
          co_return piece;
        }
        if (ex_->body_done && !ex_->cut) {
          ended_ = true;
          if (ex_->ended_when_told) throw BodyNotWhole();
          co_return std::nullopt;
        }
        if (ex_->app_done || ex_->cut) {
          ended_ = true;
          throw BodyBroken();
        }
      }
      co_await notifier_->wait();
    }
  }

  void cancel() override {
    ended_ = true;
    client_left(ex_, true);
  }

 private:
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<Notifier> notifier_;
  bool ended_ = false;
};

// Returns once the application's call has returned (or failed).
Task<void> application_returned(std::shared_ptr<Exchange> ex, std::shared_ptr<Notifier> notifier) {
  for (;;) {
    {
      std::lock_guard lock(ex->mutex);
      if (ex->app_done) co_return;
    }
    co_await notifier->wait();
  }
}

}  // namespace

DrainBell::DrainBell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw vt::Error::os_described(errno, "eventfd");
}

DrainBell::~DrainBell() { ::close(fd_); }

void DrainBell::ring(const std::shared_ptr<Exchange>& ex) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = ringing_.empty();
    ringing_.push_back(ex);
  }
  if (first) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

std::vector<std::weak_ptr<Exchange>> DrainBell::take() {
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(ringing_, {});
}

Exchange::Exchange(std::function<void()> wake, py::object loop, py::object done, std::shared_ptr<DrainBell> bell,
                   std::shared_ptr<LeftClients> left, bool head, std::string request_body)
    : head(head),
      wake(std::move(wake)),
      bell(std::move(bell)),
      left(std::move(left)),
      request_body(std::move(request_body)),
      loop(std::move(loop)),
      done(std::move(done)) {}

Exchange::~Exchange() {
  if (Py_IsInitialized()) {
    vt::GilAcquire gil;
    pending_receives.clear();
    drained.clear();
    loop = done = note_cancel = resolve = py::object();
  }
}

bool Exchange::written(std::size_t bytes, bool all) {
  if (all) writing = 0;
  unwritten = all ? 0 : unwritten - std::min(bytes, unwritten);
  if (!send_waits || (!all && unwritten > kLowWater)) return false;
  send_waits = false;
  return true;
}

py::object receive_message(Exchange& ex) {
  py::object future = ex.loop.attr("create_future")();
  if (!ex.body_delivered) {
    ex.body_delivered = true;
    py::dict message;
    message["type"] = "http.request";
    message["body"] = to_bytes(ex.request_body);
    message["more_body"] = false;
    std::string().swap(ex.request_body);
    future.attr("set_result")(message);
    return future;
  }
  bool gone;
  {
    std::lock_guard lock(ex.mutex);
    gone = ex.client_gone || ex.body_done;
  }
  if (gone) tell_disconnect(ex, future);
  else ex.pending_receives.push_back(future);
  return future;
}

py::object send_message(Exchange& ex, const py::dict& message) {
  const std::string type = py::str(message["type"]);
  const bool body = type == "http.response.body";
  bool complete = false;
  if (type == "http.response.start") take_start(ex, message);
  else if (body) complete = take_body(ex, message);
  notify(ex);
  if (complete) deliver_disconnect(ex);
  return after_send(ex, body);
}

void application_ended(Exchange& ex, const py::handle& task) {
  // The application's own traceback, as ASGI servers print it.
  if (task && !task.attr("cancelled")().cast<bool>() && !task.attr("exception")().is_none())
    vt::console::print_exception(task.attr("exception")());
  {
    std::lock_guard lock(ex.mutex);
    ex.app_done = true;
  }
  notify(ex);
  deliver_disconnect(ex);
  ex.drained.clear();
}

void resume_senders(DrainBell& bell) {
  for (const auto& rung : bell.take()) {
    const std::shared_ptr<Exchange> ex = rung.lock();
    if (!ex || ex->drained.empty()) continue;
    {
      std::lock_guard lock(ex->mutex);
      if (ex->send_waits) continue;  // waits again, for a later ring
      // Its client has gone: the application is told first, and its senders go on after that
      // (deliver_disconnect).
      if (ex->client_gone && !ex->gone_delivered) continue;
    }
    resume_waiting_senders(*ex);
  }
}

void client_left(const std::shared_ptr<Exchange>& ex, bool cut) {
  bool release = false;
  bool newly_cut = false;
  bool told_before;
  {
    std::lock_guard lock(ex->mutex);
    if (cut) {
      newly_cut = !std::exchange(ex->cut, true);
      ex->chunks.clear();
      release = ex->written(0, true);
    }
    told_before = std::exchange(ex->client_gone, true);
  }
  if (release) ex->bell->ring(ex);
  // The reply's writer may wait for the next piece: it is to learn of the cut.
  if (newly_cut || !told_before) notify(*ex);
  if (told_before) return;
  vt::GilAcquire gil;
  if (!ex->loop) return;
  try {
    ex->loop.attr("call_soon_threadsafe")(py::cpp_function([ex] {
      ex->gone_delivered = true;
      deliver_disconnect(*ex);
    }));
  } catch (py::error_already_set&) {
    // The loop is closed: nobody waits any more.
  }
}

Task<void> reply_started(std::shared_ptr<Exchange> ex, std::shared_ptr<Notifier> notifier) {
  for (;;) {
    {
      std::lock_guard lock(ex->mutex);
      if (ex->status || ex->app_done) co_return;
    }
    co_await notifier->wait();
  }
}

Reply reply_of(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<Notifier>& notifier) {
  Reply reply;
  reply.until_done = [ex, notifier] { return application_returned(ex, notifier); };
  bool whole;
  bool release = false;
  {
    std::lock_guard lock(ex->mutex);
    reply.status = *ex->status;
    reply.content_length = ex->declared_length;
    for (auto& h : ex->headers) {
      if (vt::ascii_iequals(h.name, "content-type")) reply.media_type = h.value;
      else if (!vt::ascii_iequals(h.name, "content-length") && !vt::ascii_iequals(h.name, "transfer-encoding") &&
               !vt::ascii_iequals(h.name, "connection"))
        reply.headers.push_back(h);
    }
    whole = ex->body_done && !ex->ended_when_told;
    if (whole) {
      if (ex->chunks.size() == 1) {
        reply.body = std::move(ex->chunks.front());
      } else {
        reply.body.reserve(ex->unwritten);
        for (auto& piece : ex->chunks) reply.body += piece;
      }
      ex->chunks.clear();
      release = ex->written(0, true);
    }
  }
  if (release) ex->bell->ring(ex);
  if (!whole) reply.stream = std::make_shared<GatewayStream>(ex, notifier);
  return reply;
}

}  // namespace vt::api
