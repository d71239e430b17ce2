// Worker pool, on-demand health check and the masked configuration.
#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"
#include "server/api/application.hpp"
#include "server/api/handlers.hpp"
#include "server/api/masked_config.hpp"
#include "server/api/worker_pool.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::server::module_value;

namespace vt::api::handlers {
namespace {

constexpr int kMinThreads = 1;
// Both limits are inclusive. The refusal text in `set_threads` spells out 1 and 32, so it has to
// change along with them.
constexpr int kMaxThreads = 32;

}  // namespace

Task<Reply> get_threads(Call& call) {
  vt::GilAcquire gil;
  // The pool's backlog: jobs submitted that no worker has started yet.
  std::int64_t waiting = 0;
  py::object pool = module_value("executor");
  // Without a pool the backlog is reported as 0.
  if (!pool.is_none()) waiting = pool.attr("waiting").cast<std::int64_t>();
  Json reply = Json::object();
  // The configured size that `set_threads` stores, not a count taken from the pool itself.
  reply["threads"] = call.app().variables.threads.load();
  reply["active"] = waiting;
  co_return json_reply(std::move(reply));
}

Task<Reply> set_threads(Call& call) {
  const auto count = call.integer("count");
  // Checked before any change is made, and before the narrowing casts to int below, which
  // therefore cannot lose digits.
  if (count < kMinThreads || count > kMaxThreads) throw HttpError(400, "Thread count must be between 1 and 32");
  auto& variables = call.app().variables;
  const int previous = variables.threads.load();
  {
    vt::GilAcquire gil;
    // The old pool still runs everything submitted to it, then its threads end.
    py::object old_pool = module_value("executor");
    // With `wait` false the call does not block until running jobs finish. Waiting here would
    // stall the event loop while it holds the GIL.
    if (!old_pool.is_none()) old_pool.attr("shutdown")(py::arg("wait") = false);
    vt::server::set_module_value("executor", new_worker_pool(static_cast<int>(count)));
    py::object config = vt::server::state().config;
    // The live configuration follows the new size, so `get_config` reads the same count. The
    // section is created when it is missing.
    if (!config.contains("server")) config[py::str("server")] = py::dict();
    config[py::str("server")][py::str("threads")] = count;
  }
  // Stored only after the new pool is in place, so an exception above leaves the old number. Going
  // from 4 to 8 replies with threads 8 and previous 4.
  variables.threads.store(static_cast<int>(count));
  vt::server::add_log("Thread pool resized: " + std::to_string(previous) + " -> " + std::to_string(count), "info");
  Json reply = Json::object();
  reply["threads"] = count;
  reply["previous"] = previous;
  co_return json_reply(std::move(reply));
}

Task<Reply> health_check(Call&) {
  vt::GilAcquire gil;
  py::object monitor = module_value("health_monitor");
  // A monitor's report is the entire reply. The fields below are used only when there is none.
  if (!monitor.is_none()) co_return json_reply(vt::json::from_python(monitor.attr("check")()));
  const auto& state = vt::server::state();
  // Without a monitor, health means just that a detector is loaded. The text reader is not looked
  // at.
  const bool loaded = !state.detector.is_none();
  Json reply = Json::object();
  reply["healthy"] = loaded;
  reply["model_loaded"] = loaded;
  reply["uptime"] = state.uptime();
  co_return json_reply(std::move(reply));
}

Task<Reply> get_config(Call&) {
  vt::GilAcquire gil;
  // The conversion makes a separate JSON value, and the masking works on that, so the live Python
  // configuration keeps its real values.
  co_return json_reply(masked_config(vt::json::from_python(vt::server::state().config)));
}

}  // namespace vt::api::handlers
