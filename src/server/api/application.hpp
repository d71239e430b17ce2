#pragma once
// The HTTP application object: routes in registration order, the layers around them, mounted
// ASGI sub-applications, the API document and its pages, and serving with start-up and
// shut-down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "server/api/asgi_gateway.hpp"
#include "server/api/http_server.hpp"
#include "server/api/layers.hpp"
#include "server/api/openapi.hpp"
#include "server/api/router.hpp"

namespace vt::api {

// Values that live as long as the application, shared by the start-up sequence and the
// handlers; written on the event-loop thread (and by create_app before serving). The worker
// count is also read by the MCP server's health tool on its own thread.
struct AppVariables {
  std::atomic<int> threads{4};
  bool health_enabled = true;
  pybind11::object health_interval;  // as the configuration gives it (30 by default)
  pybind11::object health_max_failures;
};

class Application : public Dispatcher {
 public:
  explicit Application(ApiInfo info);
  ~Application() override;

  const ApiInfo& info() const { return info_; }

  // Adds a route behind the ones already there (the framework's own pages come first).
  void add_route(Route route);
  const std::vector<Route>& routes() const { return router_.routes(); }
  void set_cross_origin(CrossOriginSettings settings);
  // A JSON record that routes name as their body or reply.
  void add_record(Record record);
  const Json& openapi();

  // Mounts an ASGI application (a Python callable taking scope, receive, send) at a path
  // prefix, ahead of every route.
  void mount(std::string prefix, pybind11::object asgi_app);
  AsgiHost& asgi() { return asgi_; }
  ServerLimits& limits() { return limits_; }

  // Run by serve() (and by lifespan()) around serving. The stop hook runs whenever the start hook
  // was entered, also when it or serving failed.
  std::function<void()> on_startup;
  std::function<void()> on_shutdown;
  void run_startup();
  void run_shutdown();

  // Binds, runs the start-up sequence, serves until Ctrl-C, SIGTERM or request_stop(), then stops:
  // the requests in progress have their grace, then their queued recognitions are dropped and
  // their outgoing transfers cut, every request that reached its handler is waited for until its
  // reply is written, the connections close and the stop sequence runs. A Ctrl-C during the stop
  // forces it (the requests' recognitions still running store nothing) and is raised. GIL held by
  // the caller; released while serving.
  void serve(const std::string& host, int port);
  // Asks a serving application to stop; any thread.
  void request_stop();
  bool serving() const { return serving_.load(); }
  int bound_port() const { return bound_port_.load(); }
  std::string bound_host() const;

  AppVariables variables;
  pybind11::object config_path = pybind11::none();  // the configuration file the server was started with

  // Dispatcher
  BodyPlan plan_body(const Request& request) override;
  Task<Reply> handle(Request& request) override;
  Reply refuse(const Request& request, int status, std::string detail) override;

 private:
  struct Mount {
    std::string prefix;
    pybind11::object app;
  };

  const Mount* mount_for(const std::string& path) const;
  Task<Reply> route_request(Request& request);
  Task<Reply> call_mount(const Mount& mount, Request& request);
  Task<Reply> call_route(const Router::Match& match, Request& request);
  void wait_for_stop();

  ApiInfo info_;
  Router router_;
  CrossOriginLayer cors_;
  PrettyJSONMiddleware pretty_;
  std::map<std::string, Record> records_;
  std::mutex openapi_mutex_;  // the document is made on first use, by the loop or by Python
  std::optional<Json> openapi_;
  std::vector<Mount> mounts_;
  AsgiHost asgi_;
  ServerLimits limits_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<bool> serving_{false};
  std::atomic<int> bound_port_{0};
  std::string bound_host_;
  bool started_up_ = false;

  std::mutex stop_mutex_;
  std::condition_variable stop_wake_;
  bool stop_requested_ = false;
};

}  // namespace vt::api
