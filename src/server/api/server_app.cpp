/*
 * Puts the application together from the configuration and carries it through start and stop.
 * create_app fills the shared server state and the module values, builds the Application and hangs
 * the two sequences on it as callbacks; folders, database and health monitor wait for the start
 * callback. The start sequence reads the configuration and health settings that create_app left
 * behind, so create_app has to come first. The stop sequence finds the monitor and the worker pool
 * again through the module values.
 */
#include "server/api/server_app.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "server/api/route_table.hpp"
#include "server/api/schema_records.hpp"
#include "server/api/worker_pool.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

using vt::server::module_value;

constexpr const char* kTitle = "Vantrel ANPR Server";
constexpr const char* kDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";

// The fallback stands in only for a missing key: a key that is present with the value None gives
// None. Callers build the fallback even when it is not used.
py::object get_or(const py::object& mapping, const char* key, py::object fallback) {
  return mapping.contains(key) ? py::object(mapping[key]) : fallback;
}

CrossOriginSettings cross_origin_settings() {
  CrossOriginSettings s;
  s.allow_origins = {"*"};
  s.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  s.allow_headers = {"*"};
  // Browsers hide this reply header from scripts of another origin unless it is listed here.
  s.expose_headers = {"Mcp-Session-Id"};
  return s;
}

// `server.max_body_mb`: a positive number of megabytes.
std::uint64_t max_body_bytes(const py::object& server) {
  py::object value = get_or(server, "max_body_mb", py::float_(kDefaultMaxBodyMb));
  double mb = 0;
  try {
    mb = value.cast<double>();
  } catch (const py::cast_error&) {
    vt::raise(vt::ErrorKind::Value, "server.max_body_mb must be a positive number");
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // along with zero and negative numbers.
  if (!(mb > 0) || !std::isfinite(mb)) vt::raise(vt::ErrorKind::Value, "server.max_body_mb must be a positive number");
  // Fractions count: 0.5 gives 524288 bytes.
  return static_cast<std::uint64_t>(mb * 1024 * 1024);
}

// Weak, so this variable does not keep an application alive once its owners have let go of it;
// current_application then answers null.
std::weak_ptr<Application> g_current;  // written and read with the GIL held

// Runs each step; the first failure is raised once all have run.
class Steps {
 public:
  template <class F>
  void run(F step) {
    try {
      step();
    } catch (...) {
      vt::rethrow_forced_unwind();
      if (!failure_) failure_ = std::current_exception();
    }
  }
  // Call it after the last step: it throws, and steps placed after it would be skipped.
  void finish() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

// The history database; one that cannot be opened fails the start with SQLite's error, of its
// class, naming the setting and the file as the start's check does.
py::object open_history(const py::object& db_path) {
  try {
    return module_value("ANPRDatabase")(db_path);
  } catch (py::error_already_set& e) {
    // Only errors of sqlite3's own family get the longer text; others, such as a wrong argument
    // type, pass through unchanged.
    if (!e.matches(py::module_::import("sqlite3").attr("Error"))) throw;
    // Formatted by Python: the path may hold bytes that are not UTF-8.
    py::object path = py::module_::import("os").attr("fspath")(db_path);
    // Calling the caught error's own class keeps the type, so a handler for a particular subclass
    // of sqlite3.Error still matches.
    py::object named = e.type()(py::str("storage.database: cannot open the database {!r}: {}").format(path, e.value()));
    // The first error stays attached as the cause and shows in the traceback.
    named.attr("__cause__") = e.value();
    // error_already_set takes over the error pending in the interpreter, so it has to be set
    // before the throw.
    PyErr_SetObject(e.type().ptr(), named.ptr());
    throw py::error_already_set();
  }
}

}  // namespace

py::object create_app(py::object config) {
  if (config.is_none()) config = module_value("load_config")();
  auto& state = vt::server::state();
  state.config = config;
  // The `server` section is required and its absence raises, whereas a missing `health` section
  // counts as empty.
  py::object server = config["server"];
  py::object threads = get_or(server, "threads", py::int_(4));
  // Kept as a module value because the stop sequence looks the pool up there to shut it down.
  vt::server::set_module_value("executor", new_worker_pool(threads.cast<int>()));
  py::object health = get_or(config, "health", py::dict());

  auto app = std::make_shared<Application>(
      ApiInfo{kTitle, kDescription, py::str(module_value("_pkg_version")).cast<std::string>()});
  app->variables.threads = threads.cast<int>();
  app->variables.health_enabled = vt::py_args::truth(get_or(health, "enabled", py::bool_(true)));
  app->variables.health_interval = get_or(health, "interval", py::int_(30));
  app->variables.health_max_failures = get_or(health, "max_failures", py::int_(3));
  app->limits().max_body_bytes = max_body_bytes(server);
  app->set_cross_origin(cross_origin_settings());
  // The callbacks are stored in the application itself. A shared_ptr captured in them would make
  // it own itself and never be freed, hence the plain pointer.
  Application* raw = app.get();
  app->on_startup = [raw] { run_start_sequence(*raw); };
  app->on_shutdown = [raw] { run_stop_sequence(*raw); };

  // Set before _mount_mcp is called, so current_application already answers with this application
  // while that runs.
  g_current = app;
  py::object py_app = py::cast(app);
  module_value("_mount_mcp")(py_app);
  // Each call of records_of starts with an empty set of seen names, so a class nested by two of
  // the listed records can reach add_record more than once.
  for (const char* name : kRecordNames)
    for (Record& record : records_of(module_value(name))) app->add_record(std::move(record));
  for (const Route& route : api_routes()) app->add_route(route);
  return py_app;
}

std::shared_ptr<Application> current_application() { return g_current.lock(); }

void run_start_sequence(Application& app) {
  auto& state = vt::server::state();
  py::module_ os = py::module_::import("os");
  // The configuration folder has to exist before the history is opened, since the default database
  // file lies directly in it.
  py::object config_dir = module_value("get_config_dir")();
  os.attr("makedirs")(config_dir, py::arg("exist_ok") = true);
  os.attr("makedirs")(config_dir.attr("__truediv__")("logs"), py::arg("exist_ok") = true);
  py::object storage = state.config["storage"];
  py::object db_path = get_or(storage, "database", py::str(config_dir.attr("__truediv__")("server_history.db")));
  // A failure here ends the start before the models are loaded and the monitor is started.
  state.db = open_history(db_path);
  py::object results = config_dir.attr("__truediv__")("results");
  os.attr("makedirs")(results, py::arg("exist_ok") = true);
  state.results_dir = results;

  module_value("init_models")(state.config);

  py::object models = get_or(state.config, "models", py::dict());
  py::object backend = get_or(models, "backend", py::str("cpu"));
  py::object server = state.config["server"];
  const std::string host = py::str(server["host"]);
  const std::string port = py::str(server["port"]);
  vt::server::add_log("Server ready on " + host + ":" + port + " (threads=" + std::to_string(app.variables.threads.load()) +
                          ", backend=" + py::str(backend).cast<std::string>() + ")",
                      "success");
  if (app.variables.health_enabled) {
    py::object monitor = module_value("HealthMonitor")(state.config, py::arg("interval") = app.variables.health_interval,
                                                       py::arg("max_failures") = app.variables.health_max_failures);
    vt::server::set_module_value("health_monitor", monitor);
    monitor.attr("start")();
  } else {
    // Written even when there is nothing to run: the stop sequence reads this value and takes None
    // to mean there is no monitor to stop.
    vt::server::set_module_value("health_monitor", py::none());
  }
  // The MCP session manager's run() is entered and later left by one task on the loop that
  // serves /mcp; the core's functions are looked up when each step runs.
  app.asgi().begin_lifespan(py::cpp_function([] { return module_value("_mcp_startup")(); }),
                            py::cpp_function([] { return module_value("_mcp_shutdown")(); }));
}

// Each part is a step of its own, so a failing monitor, for instance, still leaves the pool shut
// down and the last log line written.
void run_stop_sequence(Application& app) {
  Steps steps;
  steps.run([&] { app.asgi().end_lifespan(); });
  steps.run([] {
    py::object monitor = module_value("health_monitor");
    if (!monitor.is_none()) monitor.attr("stop")();
  });
  steps.run([] {
    py::object pool = module_value("executor");
    // Asks the pool not to wait for jobs still running, which could otherwise hold up the
    // shutdown.
    if (!pool.is_none()) pool.attr("shutdown")(py::arg("wait") = false);
  });
  steps.run([] { module_value("_release_mmc")(); });
  steps.run([] { vt::server::add_log("Server shutting down", "info"); });
  steps.finish();
}

}  // namespace vt::api
