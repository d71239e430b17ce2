// Vehicle-attribute status and back-end switch.
#include <pybind11/pybind11.h>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "server/api/application.hpp"
#include "server/api/handlers.hpp"
#include "server/api/loop.hpp"
#include "server/api/request_json.hpp"
#include "server/config/server_config.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::server::module_value;

namespace vt::api::handlers {
namespace {

constexpr const char* kUsage =
    "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";

// The back-end word of a switch body: its `backend` text lower-cased; nothing when it is no text.
std::optional<std::string> requested_backend(const Json& body) {
  const Json backend = body_member(body, "backend");
  if (!backend.is_string()) return std::nullopt;
  return vt::ascii_lower(backend.get<std::string>());
}

}  // namespace

Task<Reply> mmc_status(Call&) {
  std::string backend;
  {
    vt::GilAcquire gil;
    backend = vt::server::state().mmc_backend();
  }
  if (backend != "local") {
    // The usage query waits for the cloud service (3 s at most): off the loop.
    co_await off_loop([] {
      vt::GilAcquire gil;
      module_value("_query_mmc_usage")();
    });
  }
  vt::GilAcquire gil;
  auto& state = vt::server::state();
  Json reply = Json::object();
  reply["available"] = !state.mmc.is_none();
  reply["backend"] = backend;
  reply["usage"] = kUsage;
  if (backend == "local") {
    std::string url;
    if (!state.mmc.is_none()) {
      py::object address = py::getattr(state.mmc, "server_url", py::none());
      if (!address.is_none()) url = vt::py_args::text(address);
    }
    reply["local_server_url"] = url;
    reply["local_model"] = "qwen3-vl-2b";
    co_return json_reply(std::move(reply));
  }
  const Json calls = state.mmc_calls_today();
  const Json limit = state.mmc_daily_limit();
  const bool exhausted = state.mmc_quota_exhausted();
  reply["quota_exhausted"] = exhausted;
  reply["mmc_calls_today"] = calls;
  reply["mmc_daily_limit"] = limit;
  reply["mmc_remaining"] = vt::server::quota_remaining(limit, calls);
  if (exhausted) reply["message"] = "MMC daily quota exhausted. Quota resets daily.";
  co_return json_reply(std::move(reply));
}

Task<Reply> set_mmc_backend(Call& call) {
  const auto word = requested_backend(co_await request_json(call.request()));
  if (!word || (*word != "cloud" && *word != "local")) throw HttpError(400, "backend must be 'cloud' or 'local'");
  std::optional<std::string> config_file;
  {
    vt::GilAcquire gil;
    auto& state = vt::server::state();
    if (state.config.is_none()) state.config = py::dict();
    py::object config = state.config;
    if (!config.contains("mmc") || !py::isinstance<py::dict>(config[py::str("mmc")])) config[py::str("mmc")] = py::dict();
    py::object mmc = config[py::str("mmc")];
    mmc[py::str("backend")] = *word;
    mmc[py::str("enabled")] = true;
    config_file = vt::py_args::optional_fspath(call.app().config_path);
  }
  // The client is rebuilt off the loop: the on-device back end may take minutes to start.
  const bool built = co_await off_loop_result([] {
    vt::GilAcquire gil;
    auto& state = vt::server::state();
    module_value("_init_mmc")(state.config, module_value("_mmc_account")());
    return !state.mmc.is_none();
  });
  if (built) {
    // The choice goes into the file the server was started with; the file keeps its own values
    // (no environment override, no in-memory change) and stays as it was when it cannot be read.
    co_await off_loop([&] {
      try {
        vt::server_config::write_mmc_backend(*word, config_file);
      } catch (...) {
        vt::rethrow_if_interrupt();
        vt::server::add_log("MMC backend not saved to the configuration file: " +
                                vt::describe(std::current_exception()),
                            "warning");
      }
    });
  }
  std::string backend;
  {
    vt::GilAcquire gil;
    backend = vt::server::state().mmc_backend();
  }
  Json reply = Json::object();
  reply["success"] = built;
  reply["backend"] = backend;
  reply["available"] = built;
  co_return json_reply(std::move(reply));
}

}  // namespace vt::api::handlers
