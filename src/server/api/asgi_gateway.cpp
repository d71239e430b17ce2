#include "server/api/asgi_gateway.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/gil_acquire.hpp"
#include "common/interpreter_exit.hpp"
#include "server/api/asgi_exchange.hpp"
#include "server/api/loop_error_handler.hpp"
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

// Starts the application's call as a task of its loop, with its receive() and send(). GIL held.
void launch(const std::shared_ptr<Exchange>& ex, py::object app, py::dict scope) {
  py::object receive = py::cpp_function([ex] { return receive_message(*ex); });
  py::object send = py::cpp_function([ex](py::dict message) { return send_message(*ex, message); });
  py::object ended = py::cpp_function([ex](py::object task) { application_ended(*ex, task); });
  py::object start = py::cpp_function([ex, app, scope, receive, send, ended] {
    try {
      py::object task = py::module_::import("asyncio").attr("ensure_future")(app(scope, receive, send));
      task.attr("add_done_callback")(ended);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ASGI application");
      application_ended(*ex, py::handle());
    }
  });
  ex->loop.attr("call_soon_threadsafe")(start);
}

}  // namespace

struct AsgiHost::Impl {
  std::shared_ptr<std::atomic<bool>> stopping;  // set once the loop is asked to stop
  py::object loop;
  py::object done;  // a future of the loop that is done
  std::shared_ptr<DrainBell> bell;
  std::shared_ptr<LeftClients> left;  // what applications whose clients have gone cost the loop
  py::object thread;
  py::object lifespan_future;  // concurrent.futures.Future of the lifespan task
  py::object lifespan_stop;    // asyncio.Future the task waits on between its two steps
  py::object started;          // threading.Event set once startup() returned

  ~Impl() {
    if (Py_IsInitialized() && (loop || done || thread || lifespan_future)) {
      vt::GilAcquire gil;
      loop = done = thread = lifespan_future = lifespan_stop = started = py::object();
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
  impl_->stopping = std::make_shared<std::atomic<bool>>(false);
  auto bell = std::make_shared<DrainBell>();
  py::object loop = asyncio.attr("new_event_loop")();
  py::object thread;
  py::object done;
  try {
    done = loop.attr("create_future")();
    done.attr("set_result")(py::none());
    loop.attr("add_reader")(bell->fd(), py::cpp_function([bell] { resume_senders(*bell); }));
    loop.attr("set_exception_handler")(escaped_loop_error_handler());
    // A thread of the server's own, which the interpreter's exit stops. asyncio lets SystemExit and
    // KeyboardInterrupt raised in a task out of run_forever() (an endpoint that calls sys.exit(),
    // argparse meeting a bad argument): the task has ended with it, so that whoever awaits it (the
    // request's call, which fails with it) gets it, or the loop reports it as never retrieved, and
    // the loop goes on serving. The loop ends only when stopped; run_forever() forgets a stop
    // asked for in the turn that such an exception broke off, so it is asked for again. One that a
    // callback raised is shown as the loop shows an exception in a callback.
    py::cpp_function run([loop, stopping = impl_->stopping] {
      const vt::ExitStopsThisThread stopped_at_exit;
      for (;;) {
        try {
          loop.attr("run_forever")();
          return;
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_SystemExit) && !e.matches(PyExc_KeyboardInterrupt)) throw;
          try {
            report_exit_in_callback(loop, e.value());
          } catch (py::error_already_set& report) {
            report.discard_as_unraisable("reporting an exit in an event-loop callback");
          }
        }
        if (*stopping) loop.attr("stop")();
      }
    });
    thread = threading.attr("Thread")(py::arg("target") = run, py::arg("name") = "asgi-loop", py::arg("daemon") = true);
    thread.attr("start")();
  } catch (py::error_already_set&) {
    loop.attr("close")();
    throw;
  }
  impl_->loop = loop;
  impl_->done = done;
  impl_->bell = bell;
  impl_->left = std::make_shared<LeftClients>(loop);
  impl_->thread = thread;
}

void AsgiHost::stop() {
  if (!running()) return;
  py::object loop = impl_->loop;
  *impl_->stopping = true;
  // Cancel what is left, then stop the loop from inside.
  loop.attr("call_soon_threadsafe")(py::cpp_function([loop] {
    py::module_ asyncio = py::module_::import("asyncio");
    for (py::handle task : asyncio.attr("all_tasks")(loop)) task.attr("cancel")();
    loop.attr("call_soon")(loop.attr("stop"));
  }));
  impl_->thread.attr("join")(10.0);
  if (!impl_->thread.attr("is_alive")().cast<bool>()) loop.attr("close")();
  impl_->loop = py::none();
  impl_->done = py::none();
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
  auto notifier = std::make_shared<Notifier>();
  std::shared_ptr<Exchange> ex;
  {
    vt::GilAcquire gil;
    py::object loop = impl_->loop;
    if (!loop || loop.is_none()) {
      app = py::object();
      co_return text_reply(503, "Service Unavailable");
    }
    ex = std::make_shared<Exchange>(notifier->notify_function(), loop, impl_->done, impl_->bell, impl_->left,
                                    request.method == "HEAD", std::move(request.body));
    launch(ex, std::move(app), build_scope(request, root_path));
  }
  // The application is told when its client leaves, before or after its reply began; the reply to
  // a broken connection is cut then, so that send() no longer waits for it.
  if (request.client) {
    request.client->when_gone([ex, presence = std::weak_ptr<ClientPresence>(request.client)] {
      const std::shared_ptr<ClientPresence> client = presence.lock();
      client_left(ex, client && client->broken());
    });
  }
  co_await reply_started(ex, notifier);
  bool started;
  {
    std::lock_guard lock(ex->mutex);
    started = ex->status.has_value();
  }
  if (!started) co_return text_reply(500, "Internal Server Error");
  co_return reply_of(ex, notifier);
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
