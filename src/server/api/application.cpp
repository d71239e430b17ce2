#include "server/api/application.hpp"

#include <csignal>
#include <optional>
#include <thread>

#include "common/console.hpp"
#include "common/control_escape.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/http_client.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_console.hpp"
#include "common/py_json.hpp"
#include "common/signal_wait.hpp"
#include "server/api/call.hpp"
#include "server/api/docs_pages.hpp"
#include "server/api/escaped_warnings.hpp"
#include "server/api/inputs.hpp"
#include "server/api/loop.hpp"
#include "server/api/multipart_parser.hpp"
#include "server/api/url_text.hpp"
#include "server/api/worker_pool.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/request_work.hpp"
#include "server/core/server_log.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
// On a forced stop, what the requests whose work has stored have to get their replies written.
constexpr auto kFinishTime = std::chrono::seconds(2);

Task<Reply> openapi_route(Call& call) { co_return json_reply(call.app().openapi()); }

Task<Reply> docs_route(Call& call) { co_return html_reply(docs_page(call.app().info().title, "/openapi.json")); }

Task<Reply> redoc_route(Call& call) { co_return html_reply(redoc_page(call.app().info().title, "/openapi.json")); }

Route framework_route(const char* path, const char* name, Handler handler) {
  Route route;
  route.method = "GET";
  route.path = path;
  route.name = name;
  route.handler = handler;
  route.in_schema = false;
  return route;
}

// Leaves out every object member whose value is null, at every level.
void drop_nulls(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (it.value().is_null()) {
        it = value.erase(it);
      } else {
        drop_nulls(it.value());
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) drop_nulls(item);
  }
}

bool wants_form(const Route& route) {
  for (const Param& p : route.params)
    if (p.source == Source::Form || p.source == Source::File || p.source == Source::Files) return true;
  return false;
}

std::string media_type_of(const Request& request) {
  const std::string* type = request.header("content-type");
  return type ? bare_media_type(*type) : std::string();
}

// Prints a handler's failure the way Python servers log an exception in the application; the
// request's path and the error's messages shown escaped, as they may quote the client.
void report_failure(const std::string& where, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    vt::GilAcquire gil;
    vt::console::write_stderr("Exception in " + vt::escape_control_characters(where) + ":\n");
    if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    vt::console::print_exception(e.value());
  } catch (...) {
    vt::console::write_stderr(
        "Exception in " + vt::escape_control_characters(where + ": " + vt::describe(error)) + "\n", true);
  }
}

// An HTTP error raised in Python (the server core's HTTPException): its status and detail.
std::optional<Reply> python_http_error(py::error_already_set& e) {
  vt::GilAcquire gil;
  py::object value = e.value();
  if (!value || !py::hasattr(value, "status_code") || !py::hasattr(value, "detail")) return std::nullopt;
  Reply reply = detail_reply(value.attr("status_code").cast<int>(), vt::json::from_python(value.attr("detail")));
  if (py::hasattr(value, "headers") && py::isinstance<py::dict>(value.attr("headers"))) {
    for (auto item : value.attr("headers").cast<py::dict>())
      reply.headers.push_back({py::str(item.first), py::str(item.second)});
  }
  return reply;
}

// The reply for a failure a handler meant (an HTTP error, raised in C++ or Python); nothing for
// any other failure.
std::optional<Reply> expected_failure_reply(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError& e) {
    Reply reply = detail_reply(e.status(), e.detail());
    for (const auto& h : e.headers()) reply.headers.push_back(h);
    return reply;
  } catch (const vt::server::HttpException& e) {
    return detail_reply(e.status_code(), e.detail());
  } catch (py::error_already_set& e) {
    return python_http_error(e);
  } catch (const BadRequest& e) {
    return detail_reply(400, e.what());
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

Application::Application(ApiInfo info) : info_(std::move(info)), cors_(CrossOriginSettings{}) {
  router_.add(framework_route("/openapi.json", "openapi", &openapi_route));
  router_.add(framework_route("/docs", "swagger_ui_html", &docs_route));
  router_.add(framework_route("/redoc", "redoc_html", &redoc_route));
}

Application::~Application() {
  if (server_) {
    request_stop();
    server_.reset();
  }
}

void Application::add_route(Route route) {
  router_.add(std::move(route));
  openapi_.reset();
}

void Application::set_cross_origin(CrossOriginSettings settings) { cors_ = CrossOriginLayer(std::move(settings)); }

void Application::add_record(Record record) {
  std::string name = record.name;
  records_[name] = std::move(record);
  openapi_.reset();
}

const Json& Application::openapi() {
  std::lock_guard lock(openapi_mutex_);
  if (!openapi_) openapi_ = openapi_document(info_, router_.routes(), records_);
  return *openapi_;
}

void Application::mount(std::string prefix, py::object asgi_app) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  mounts_.push_back({std::move(prefix), std::move(asgi_app)});
}

std::string Application::bound_host() const { return bound_host_; }

const Application::Mount* Application::mount_for(const std::string& path) const {
  for (const auto& m : mounts_) {
    if (path == m.prefix || (path.size() > m.prefix.size() && path.compare(0, m.prefix.size(), m.prefix) == 0 &&
                             path[m.prefix.size()] == '/'))
      return &m;
  }
  return nullptr;
}

BodyPlan Application::plan_body(const Request& request) {
  BodyPlan plan;
  if (mount_for(request.path)) return plan;
  const auto match = router_.match(request.method, request.path);
  if (match.outcome != Router::Outcome::Found || !wants_form(*match.route)) return plan;
  const std::string media = media_type_of(request);
  if (media == "multipart/form-data") {
    auto boundary = multipart_boundary(*request.header("content-type"));
    if (!boundary) {
      plan.kind = BodyPlan::Kind::Refuse;
      plan.status = 400;
      plan.detail = "Missing boundary in multipart.";
    } else {
      plan.kind = BodyPlan::Kind::Multipart;
      plan.boundary = *boundary;
    }
  } else if (media == "application/x-www-form-urlencoded") {
    plan.kind = BodyPlan::Kind::UrlEncoded;
  }
  return plan;
}

Reply Application::refuse(const Request& request, int status, std::string detail) {
  // Passes the same layers as a handler's reply, so that browser pages can read it.
  Reply reply = detail_reply(status, std::move(detail));
  cors_.add_headers(request, reply);
  PrettyJSONMiddleware::apply(request, reply);
  return reply;
}

Task<Reply> Application::handle(Request& request) {
  std::exception_ptr failure;
  try {
    const CallNext inner = [&]() -> Task<Reply> { co_return co_await route_request(request); };
    const CallNext cors = [&]() -> Task<Reply> { co_return co_await cors_.dispatch(request, inner); };
    Reply reply = co_await pretty_.dispatch(request, cors);
    // Written here, so that a value that JSON cannot hold fails as the handler would (status 500)
    // rather than when the connection writes the reply, which can then only close.
    finish_json_body(reply);
    co_return reply;
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  report_failure("the handler of " + request.method + " " + request.path, failure);
  co_return text_reply(500, "Internal Server Error");
}

Task<Reply> Application::route_request(Request& request) {
  if (const Mount* m = mount_for(request.path)) co_return co_await call_mount(*m, request);
  auto match = router_.match(request.method, request.path);
  switch (match.outcome) {
    case Router::Outcome::Found: co_return co_await call_route(match, request);
    case Router::Outcome::MethodNotAllowed: {
      Reply reply = detail_reply(405, "Method Not Allowed");
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      reply.headers.push_back({"allow", allow});
      co_return reply;
    }
    case Router::Outcome::NotFound: break;
  }
  // A path that differs from a route's only by a trailing slash is redirected there.
  if (request.path != "/") {
    std::string other = request.path.back() == '/' ? request.path.substr(0, request.path.size() - 1) : request.path + "/";
    if (router_.has_path(other)) {
      const std::string* host = request.header("host");
      std::string location = "http://" + (host ? *host : request.server_host + ":" + std::to_string(request.server_port)) +
                             percent_encode_path(other);
      if (!request.query_string.empty()) location += "?" + request.query_string;
      Reply reply;
      reply.status = 307;
      reply.headers.push_back({"location", location});
      co_return reply;
    }
  }
  co_return detail_reply(404, "Not Found");
}

Task<Reply> Application::call_mount(const Mount& mount, Request& request) {
  py::object app;
  {
    vt::GilAcquire gil;
    app = mount.app;
  }
  co_return co_await asgi_.call(std::move(app), request, mount.prefix);
}

Task<Reply> Application::call_route(const Router::Match& match, Request& request) {
  const Route& route = *match.route;
  Call call(request, route, *this);
  Json errors;
  std::optional<Reply> refused;
  auto convert = [&] {
    try {
      errors = convert_inputs(call, match.path_values, records_);
    } catch (const BadRequest& e) {
      refused = detail_reply(400, e.what());
    }
  };
  // A large JSON body is parsed off the loop.
  if (request.body.size() > 256 * 1024) co_await off_loop(convert);
  else convert();
  if (refused) co_return std::move(*refused);
  if (!errors.empty()) co_return validation_reply(std::move(errors));
  Reply reply;
  std::exception_ptr failure;
  try {
    reply = co_await route.handler(call);
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  if (failure) {
    if (auto mapped = expected_failure_reply(failure)) co_return std::move(*mapped);
    std::rethrow_exception(failure);
  }
  if (route.reply == ReplyOption::RecordNoNulls && reply.json) drop_nulls(*reply.json);
  co_return reply;
}

void Application::run_startup() {
  started_up_ = true;
  // The transfers that an earlier stop cut may run again, and requests' recognitions be queued
  // and store.
  vt::http::cut_serving_transfers(false);
  refuse_request_jobs(false);
  vt::server::abandon_requests(false);
  asgi_.start();
  if (on_startup) on_startup();
}

void Application::run_shutdown() {
  if (!started_up_) return;
  started_up_ = false;
  std::exception_ptr failure;
  try {
    if (on_shutdown) on_shutdown();
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  asgi_.stop();
  if (failure) std::rethrow_exception(failure);
}

void Application::request_stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_wake_.notify_all();
}

void Application::wait_for_stop() {
  py::module_ threading = py::module_::import("threading");
  const bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
  py::object previous_term;
  py::module_ signal_module = py::module_::import("signal");
  if (main_thread) {
    // SIGTERM ends serving in order, as Ctrl-C does.
    previous_term = signal_module.attr("signal")(
        static_cast<int>(SIGTERM), py::cpp_function([this](py::object, py::object) { request_stop(); }));
  }
  std::exception_ptr failure;
  for (;;) {
    const bool stopped = vt::without_gil([this] {
      std::unique_lock lock(stop_mutex_);
      return stop_wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_requested_; });
    });
    if (stopped) break;
    if (main_thread && PyErr_CheckSignals() != 0) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        break;
      }
      failure = std::make_exception_ptr(py::error_already_set());
      break;
    }
  }
  if (main_thread && previous_term) signal_module.attr("signal")(static_cast<int>(SIGTERM), previous_term);
  if (failure) std::rethrow_exception(failure);
}

void Application::serve(const std::string& host, int port) {
  if (server_) vt::raise(vt::ErrorKind::Runtime, "the application is already serving");
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = false;
  }
  // The interpreter's exit stops serving and waits for the stop sequence.
  vt::ExitWaitsFor activity([this] { request_stop(); });
  const vt::ExitStopsThisThread stopped_at_exit;
  server_ = std::make_unique<HttpServer>(*this, limits_);
  try {
    server_->bind(host, port);
  } catch (...) {
    server_.reset();
    throw;
  }
  bound_host_ = server_->bound_host();
  bound_port_ = server_->bound_port();
  const EscapedWarnings escaped_warnings;
  std::exception_ptr failure;
  // From the first request accepted to the end of the stop sequence, the interpreter's exit stops
  // serving before it stops anything else, and waits for it, so that requests in progress are
  // answered as on SIGTERM, however long they take.
  std::optional<vt::ExitWaitsFor> accepting;
  try {
    run_startup();
    accepting.emplace([this] { request_stop(); }, vt::ExitWait::UntilDone, vt::ExitStep::Accepting);
    server_->start();
    serving_ = true;
    wait_for_stop();
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  serving_ = false;
  // One rule: a connection closes only after its request's reply is written, or when its work never
  // began. Once the grace is over, the requests' recognitions still queued never run (their
  // requests are answered 503) and their outgoing transfers are cut; every request that reached its
  // handler is then waited for, whatever its handler waits on. A Ctrl-C (or what another signal
  // handler raises) meanwhile forces the stop: the connections close at once, but for replies of
  // work that has stored, the requests' recognitions still running store nothing, and the Ctrl-C is
  // raised once the stop sequence has run.
  const auto end_waiting_work = [] {
    refuse_request_jobs(true);
    vt::http::cut_serving_transfers(true);
  };
  std::exception_ptr interrupt;
  StopSteps steps;
  steps.end_waiting_work = end_waiting_work;
  steps.abandon_work = [] { vt::server::abandon_requests(true); };
  steps.finishing_work = [] { return vt::server::request_stores_running(); };
  steps.finish_time = kFinishTime;
  steps.tell_waiting = [](size_t requests) {
    vt::server::add_log("Waiting for " + std::to_string(requests) + (requests == 1 ? " request" : " requests") +
                            " to finish (a second Ctrl-C or SIGTERM ends the process at once)",
                        "info");
  };
  steps.tell_left = [](const std::string& method, const std::string& path) {
    vt::server::add_log("Stopped waiting for " + method + " " + path + ": its stream was cut and its handler did not " +
                            "return within " + std::to_string(kStopGrace.count()) + " s",
                        "warning");
  };
  steps.interrupted = [&interrupt] {
    try {
      vt::check_signals();
      return false;
    } catch (py::error_already_set&) {
      interrupt = std::current_exception();
      return true;
    }
  };
  server_->stop(kStopGrace, steps);
  end_waiting_work();  // also when serving never began
  try {
    run_shutdown();
  } catch (...) {
    vt::rethrow_forced_unwind();
    if (!failure) failure = std::current_exception();
  }
  accepting.reset();
  server_.reset();
  bound_port_ = 0;
  if (interrupt) std::rethrow_exception(interrupt);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vt::api
