#include "server/api/asgi_gateway.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/interpreter_exit.hpp"
#include "server/api/loop.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

// A Python coroutine object that runs a list of steps in turn inside one asyncio task: each step
// returns an awaitable, which is awaited before the next step starts (None: go on at once).
class AwaitChain {
 public:
  using Step = std::function<py::object()>;
  explicit AwaitChain(std::vector<Step> steps) : steps_(std::move(steps)) {}

  py::object send(py::object value) {
    for (;;) {
      if (inner_.is_none()) {
        if (next_ >= steps_.size()) throw py::stop_iteration();
        py::object awaitable = steps_[next_++]();
        if (awaitable.is_none()) continue;
        inner_ = awaitable.attr("__await__")();
        value = py::none();
      }
      try {
        return inner_.attr("send")(value);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopIteration)) {
          inner_ = py::none();
          throw;
        }
        inner_ = py::none();
        value = py::none();
      }
    }
  }

  py::object throw_in(py::object type, py::object value, py::object traceback) {
    if (inner_.is_none()) {
      if (PyExceptionInstance_Check(type.ptr())) PyErr_SetObject(PyExceptionInstance_Class(type.ptr()), type.ptr());
      else PyErr_SetObject(type.ptr(), value.ptr());
      throw py::error_already_set();
    }
    try {
      // The one-argument form is the current one; the three-argument form is deprecated.
      if (value.is_none() && traceback.is_none()) return inner_.attr("throw")(type);
      return inner_.attr("throw")(type, value, traceback);
    } catch (py::error_already_set& e) {
      inner_ = py::none();
      if (!e.matches(PyExc_StopIteration)) throw;
    }
    return send(py::none());
  }

  void close() {
    if (!inner_.is_none()) {
      py::object inner = inner_;
      inner_ = py::none();
      if (py::hasattr(inner, "close")) inner.attr("close")();
    }
    next_ = steps_.size();
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  py::object inner_ = py::none();
};

py::object make_chain(std::vector<AwaitChain::Step> steps) {
  return py::cast(AwaitChain(std::move(steps)));
}

py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// One request in flight through the gateway, shared by the event loop (no GIL) and the asyncio
// thread (GIL held).
struct Exchange {
  std::mutex mutex;
  std::optional<int> status;
  Headers headers;
  std::deque<std::string> chunks;
  bool body_done = false;  // the application sent its last body piece
  bool app_done = false;   // the application returned or failed
  bool app_failed = false;
  bool client_gone = false;  // the application is told http.disconnect
  bool told_gone = false;    // a receive() of the application has given http.disconnect
  // Its last body message came after it was told, with no length of its own to meet: it may have
  // ended early because its client left, so the body is not taken for a whole one.
  bool ended_when_told = false;
  bool cut = false;          // the connection can no longer carry the reply: what is sent is dropped
  bool head = false;         // a HEAD request: the body is left out, whatever its length
  std::optional<std::uint64_t> declared_length;  // the application's own Content-Length
  std::uint64_t sent_length = 0;
  std::function<void()> wake;  // wakes the event-loop side

  // Asyncio side only (GIL held).
  bool body_delivered = false;
  std::vector<py::object> pending_receives;  // futures of receive() calls awaiting http.disconnect
  py::object loop;

  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      w = wake;
    }
    if (w) w();
  }

  ~Exchange() {
    if (Py_IsInitialized() && (!pending_receives.empty() || loop)) {
      vt::GilAcquire gil;
      pending_receives.clear();
      loop = py::object();
    }
  }
};

py::dict disconnect_message() {
  py::dict m;
  m["type"] = "http.disconnect";
  return m;
}

// Asyncio thread: gives the application http.disconnect as what a receive() call returns.
void tell_disconnect(Exchange& ex, py::object& future) {
  {
    std::lock_guard lock(ex.mutex);
    ex.told_gone = true;
  }
  future.attr("set_result")(disconnect_message());
}

// Asyncio thread: answers the receive() calls still awaited with http.disconnect. One that was
// cancelled (awaited with a time-out) is left alone: the next call is answered at once.
void deliver_disconnect(Exchange& ex) {
  for (py::object& future : std::exchange(ex.pending_receives, {}))
    if (!future.attr("done")().cast<bool>()) tell_disconnect(ex, future);
}

// Event-loop thread: the client has gone (or the server ends the reply's stream). Every receive()
// from now on, and those awaited, give http.disconnect; with `cut`, what the application has sent
// and still sends is dropped, as the connection cannot carry it.
void client_left(const std::shared_ptr<Exchange>& ex, bool cut = false) {
  {
    std::lock_guard lock(ex->mutex);
    if (cut) {
      ex->cut = true;
      ex->chunks.clear();
    }
    if (ex->client_gone) return;
    ex->client_gone = true;
  }
  ex->notify();
  vt::GilAcquire gil;
  if (!ex->loop) return;
  try {
    ex->loop.attr("call_soon_threadsafe")(py::cpp_function([ex] { deliver_disconnect(*ex); }));
  } catch (py::error_already_set&) {
    // The loop is closed: nobody waits any more.
  }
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

  Task<std::optional<std::string>> next() override {
    for (;;) {
      {
        std::lock_guard lock(ex_->mutex);
        if (!ex_->chunks.empty() && !ex_->cut) {
          std::string piece = std::move(ex_->chunks.front());
          ex_->chunks.pop_front();
          co_return piece;
        }
        if (ex_->body_done && !ex_->cut) {
          if (ex_->ended_when_told) throw BodyNotWhole();
          co_return std::nullopt;
        }
        if (ex_->app_done || ex_->cut) throw BodyBroken();
      }
      co_await notifier_->wait();
    }
  }

  void cancel() override { client_left(ex_, true); }

 private:
  std::shared_ptr<Exchange> ex_;
  std::shared_ptr<Notifier> notifier_;
};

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

py::dict build_scope(const Request& request, const std::string& root_path) {
  py::dict scope;
  scope["type"] = "http";
  py::dict asgi;
  asgi["version"] = "3.0";
  asgi["spec_version"] = "2.3";
  scope["asgi"] = asgi;
  scope["http_version"] = request.http_minor == 0 ? "1.0" : "1.1";
  scope["method"] = request.method;
  scope["scheme"] = "http";
  scope["path"] = request.path;
  scope["raw_path"] = to_bytes(request.raw_path);
  scope["query_string"] = to_bytes(request.query_string);
  scope["root_path"] = root_path;
  py::list headers;
  for (const auto& h : request.headers) headers.append(py::make_tuple(to_bytes(h.name), to_bytes(h.value)));
  scope["headers"] = headers;
  scope["client"] = py::make_tuple(request.client_host, request.client_port);
  scope["server"] = py::make_tuple(request.server_host, request.server_port);
  scope["state"] = py::dict();
  return scope;
}

std::string bytes_of(py::handle value) {
  if (value.is_none()) return {};
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  return py::bytes(py::reinterpret_borrow<py::object>(value)).cast<std::string>();
}

}  // namespace

struct AsgiHost::Impl {
  py::object loop;
  py::object thread;
  py::object lifespan_future;  // concurrent.futures.Future of the lifespan task
  py::object lifespan_stop;    // asyncio.Future the task waits on between its two steps
  py::object started;          // threading.Event set once startup() returned

  ~Impl() {
    if (Py_IsInitialized() && (loop || thread || lifespan_future)) {
      vt::GilAcquire gil;
      loop = thread = lifespan_future = lifespan_stop = started = py::object();
    }
  }
};

AsgiHost::AsgiHost() : impl_(std::make_shared<Impl>()) {}

AsgiHost::~AsgiHost() {
  if (Py_IsInitialized() && running()) {
    vt::GilAcquire gil;
    try {
      stop();
    } catch (py::error_already_set&) {
    }
  }
}

bool AsgiHost::running() const { return impl_->loop && !impl_->loop.is_none(); }

void AsgiHost::start() {
  if (running()) return;
  py::module_ asyncio = py::module_::import("asyncio");
  py::module_ threading = py::module_::import("threading");
  impl_->loop = asyncio.attr("new_event_loop")();
  // A thread of the server's own, which the interpreter's exit stops.
  py::cpp_function run([run_forever = impl_->loop.attr("run_forever")] {
    const vt::ExitStopsThisThread stopped_at_exit;
    run_forever();
  });
  impl_->thread = threading.attr("Thread")(py::arg("target") = run, py::arg("name") = "asgi-loop",
                                          py::arg("daemon") = true);
  impl_->thread.attr("start")();
}

void AsgiHost::stop() {
  if (!running()) return;
  py::object loop = impl_->loop;
  // Cancel what is left, then stop the loop from inside.
  loop.attr("call_soon_threadsafe")(py::cpp_function([loop] {
    py::module_ asyncio = py::module_::import("asyncio");
    for (py::handle task : asyncio.attr("all_tasks")(loop)) task.attr("cancel")();
    loop.attr("call_soon")(loop.attr("stop"));
  }));
  impl_->thread.attr("join")(10.0);
  if (!impl_->thread.attr("is_alive")().cast<bool>()) loop.attr("close")();
  impl_->loop = py::none();
  impl_->thread = py::none();
}

void AsgiHost::begin_lifespan(py::object startup, py::object shutdown) {
  start();
  py::module_ asyncio = py::module_::import("asyncio");
  py::module_ threading = py::module_::import("threading");
  py::object loop = impl_->loop;
  py::object started = threading.attr("Event")();
  auto impl = impl_;
  std::vector<AwaitChain::Step> steps;
  steps.push_back([startup] { return startup(); });
  steps.push_back([impl, loop, started] {
    impl->lifespan_stop = loop.attr("create_future")();
    started.attr("set")();
    return impl->lifespan_stop;
  });
  steps.push_back([shutdown] { return shutdown(); });
  impl_->started = started;
  impl_->lifespan_future = asyncio.attr("run_coroutine_threadsafe")(make_chain(std::move(steps)), loop);
  py::object future = impl_->lifespan_future;
  // Wait for startup() to return, or for the task to end with its error.
  for (;;) {
    if (started.attr("wait")(0.05).cast<bool>()) return;
    if (future.attr("done")().cast<bool>()) {
      impl_->lifespan_future = py::none();
      future.attr("result")();  // raises startup()'s error
      return;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void AsgiHost::end_lifespan() {
  if (!impl_->lifespan_future || impl_->lifespan_future.is_none()) return;
  py::object future = impl_->lifespan_future;
  impl_->lifespan_future = py::none();
  if (impl_->lifespan_stop && !impl_->lifespan_stop.is_none()) {
    py::object stop = impl_->lifespan_stop;
    impl_->loop.attr("call_soon_threadsafe")(py::cpp_function([stop] {
      if (!stop.attr("done")().cast<bool>()) stop.attr("set_result")(py::none());
    }));
  }
  future.attr("result")(30.0);  // raises shutdown()'s error
}

Task<Reply> AsgiHost::call(py::object app, Request& request, std::string root_path) {
  auto ex = std::make_shared<Exchange>();
  auto notifier = std::make_shared<Notifier>();
  ex->wake = notifier->notify_function();
  {
    vt::GilAcquire gil;
    py::object loop = impl_->loop;
    if (!loop || loop.is_none()) {
      app = py::object();
      co_return text_reply(503, "Service Unavailable");
    }
    ex->loop = loop;
    ex->head = request.method == "HEAD";
    py::dict scope = build_scope(request, root_path);
    auto body = std::make_shared<std::string>(std::move(request.body));
    py::object receive = py::cpp_function([ex, body]() -> py::object {
      py::object future = ex->loop.attr("create_future")();
      if (!ex->body_delivered) {
        ex->body_delivered = true;
        py::dict message;
        message["type"] = "http.request";
        message["body"] = to_bytes(*body);
        message["more_body"] = false;
        body->clear();
        future.attr("set_result")(message);
      } else {
        bool gone;
        {
          std::lock_guard lock(ex->mutex);
          gone = ex->client_gone || ex->body_done;
        }
        if (gone) tell_disconnect(*ex, future);
        else ex->pending_receives.push_back(future);
      }
      return future;
    });
    py::object send = py::cpp_function([ex](py::dict message) -> py::object {
      const std::string type = py::str(message["type"]);
      if (type == "http.response.start") {
        const int status = message["status"].cast<int>();
        Headers headers;
        if (message.contains("headers")) {
          for (py::handle pair : message["headers"]) {
            py::sequence item = py::reinterpret_borrow<py::sequence>(pair);
            headers.push_back({bytes_of(item[0]), bytes_of(item[1])});
          }
        }
        const std::optional<std::uint64_t> declared = declared_length(headers);
        std::lock_guard lock(ex->mutex);
        ex->declared_length = declared;
        ex->headers = std::move(headers);
        ex->status = status;
      } else if (type == "http.response.body") {
        std::string piece = message.contains("body") ? bytes_of(message["body"]) : std::string();
        const bool more = message.contains("more_body") && py::bool_(message["more_body"]);
        std::lock_guard lock(ex->mutex);
        if (!ex->body_done) {
          // A body framed by its own length must come to it exactly, as ASGI servers require.
          if (ex->declared_length && !ex->head && ex->status && has_body(*ex->status)) {
            if (piece.size() > *ex->declared_length - ex->sent_length)
              throw std::runtime_error("Response content longer than Content-Length");
            ex->sent_length += piece.size();
            if (!more && ex->sent_length < *ex->declared_length)
              throw std::runtime_error("Response content shorter than Content-Length");
          }
          if (!piece.empty() && !ex->cut) ex->chunks.push_back(std::move(piece));
          if (!more) {
            ex->body_done = true;
            ex->ended_when_told = ex->told_gone && !ex->declared_length;
          }
        }
      }
      ex->notify();
      if (type == "http.response.body") {
        bool done;
        {
          std::lock_guard lock(ex->mutex);
          done = ex->body_done;
        }
        if (done) deliver_disconnect(*ex);
      }
      py::object future = ex->loop.attr("create_future")();
      future.attr("set_result")(py::none());
      return future;
    });
    py::object on_done = py::cpp_function([ex](py::object task) {
      bool failed = false;
      if (task.attr("cancelled")().cast<bool>()) {
        failed = true;
      } else if (!task.attr("exception")().is_none()) {
        failed = true;
        // The application's own traceback, as ASGI servers print it.
        py::module_::import("traceback").attr("print_exception")(task.attr("exception")());
      }
      {
        std::lock_guard lock(ex->mutex);
        ex->app_done = true;
        ex->app_failed = failed;
      }
      ex->notify();
      deliver_disconnect(*ex);
    });
    py::object launch = py::cpp_function([ex, app, scope, receive, send, on_done] {
      try {
        py::object task = py::module_::import("asyncio").attr("ensure_future")(app(scope, receive, send));
        task.attr("add_done_callback")(on_done);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ASGI application");
        {
          std::lock_guard lock(ex->mutex);
          ex->app_done = true;
          ex->app_failed = true;
        }
        ex->notify();
      }
    });
    loop.attr("call_soon_threadsafe")(launch);
    app = py::object();
  }
  // The application is told when its client leaves, before or after its reply began.
  if (request.client) request.client->when_gone([ex] { client_left(ex); });
  // Wait for the reply's start (or the application's end).
  for (;;) {
    {
      std::lock_guard lock(ex->mutex);
      if (ex->status || ex->app_done) break;
    }
    co_await notifier->wait();
  }
  Reply reply;
  bool whole = false;
  bool started = false;
  {
    std::lock_guard lock(ex->mutex);
    started = ex->status.has_value();
  }
  if (!started) co_return text_reply(500, "Internal Server Error");
  reply.until_done = [ex, notifier] { return application_returned(ex, notifier); };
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
      for (auto& piece : ex->chunks) reply.body += piece;
      ex->chunks.clear();
    }
  }
  if (!whole) reply.stream = std::make_shared<GatewayStream>(ex, notifier);
  co_return reply;
}

void register_asgi_types(py::module_ module) {
  py::class_<AwaitChain>(module, "_AwaitChain")
      .def("send", &AwaitChain::send)
      .def("throw", &AwaitChain::throw_in, py::arg("type"), py::arg("value") = py::none(),
           py::arg("traceback") = py::none())
      .def("close", &AwaitChain::close)
      .def("__await__", [](py::object self) { return self; })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](AwaitChain& self) { return self.send(py::none()); });
}

}  // namespace vt::api
