/*
 * Builds the detector, the plate reader and the MMC client from a configuration mapping and puts
 * them into the shared server state. Full loads and MMC-only rebuilds take turns under one lock,
 * which is waited for without the GIL. Releasing the MMC client does not take that lock: it raises
 * an epoch counter, which a build reads before it waits and compares before it stores its client.
 * A client that a release has overtaken is closed instead of stored.
 */
#include "server/core/model_init.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/gil_release.hpp"
#include "detector/generation.hpp"
#include "reader/generation.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "vehicle/cloud_client.hpp"

namespace py = pybind11;

namespace vt::server {

using vt::py_args::text;
using vt::py_args::truth;
namespace {

// Recursive, so that Python code run by a build can start another build on the same thread without
// blocking on itself.
std::recursive_mutex g_rebuild;
// Counts releases of the MMC client; a changed value tells a running build that its client is no
// longer wanted.
std::atomic<std::uint64_t> g_release_epoch{0};

// The rebuild lock for the scope, taken without the GIL so that the build that holds it can
// still run Python code.
class RebuildGuard {
 public:
  // The mutex comes first and the GIL second, as `release` gives the GIL back only at the end of
  // this scope. Waiting for the mutex with the GIL held would deadlock with a builder that needs
  // the GIL to finish.
  RebuildGuard() {
    GilReleaseIfHeld release;
    g_rebuild.lock();
  }
  ~RebuildGuard() { g_rebuild.unlock(); }
  RebuildGuard(const RebuildGuard&) = delete;
  RebuildGuard& operator=(const RebuildGuard&) = delete;
};

// The factories of the generations that the configuration names: the generation whose word the
// text is exactly, the v14 one for any other value.
std::string detector_factory(py::handle version) {
  const vt::detector::Generation* generation =
      py::isinstance<py::str>(version) ? vt::detector::generation_by_code(version.cast<std::string>()) : nullptr;
  return (generation ? *generation : vt::detector::v14_generation()).class_prefix;
}

std::string reader_factory(py::handle version) {
  const vt::reader::Generation* generation =
      py::isinstance<py::str>(version) ? vt::reader::generation_by_code(version.cast<std::string>()) : nullptr;
  return (generation ? *generation : vt::reader::generation_v14()).factory_name();
}

py::object front_name(const char* name) { return py::module_::import("vantrel_anpr").attr(name); }

// mapping.get(key, fallback), for a mapping handed in by the caller.
py::object get(const py::object& mapping, const char* key, py::object fallback) {
  // The fallback stands in for an absent key only; a key stored as None gives None, as with
  // dict.get.
  return mapping.attr("get")(key, std::move(fallback));
}

// mapping.get(key) or None: false-like values count as absent.
py::object get_or_none(const py::object& mapping, const char* key) {
  py::object value = get(mapping, key, py::none());
  return truth(value) ? value : py::none();
}

std::string error_text() { return vt::describe(std::current_exception()); }

void close_client(py::object client) {
  // A client without a close method is simply dropped. A close that fails is ignored, so that it
  // cannot stop the release or the rebuild around it.
  if (client.is_none() || !py::hasattr(client, "close")) return;
  try {
    client.attr("close")();
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
  } catch (const std::exception&) {
  }
}

void release_current() {
  // The client leaves the state before it is closed: close() runs Python code, during which other
  // threads may take the GIL and must not pick up a client that is closing.
  py::object client = state().mmc;
  state().mmc = py::none();
  close_client(std::move(client));
}

// Stores a new client unless a release came since the build began; then the client is closed.
bool store_client(py::object client, std::uint64_t epoch) {
  // For example, a build that began at epoch 3 finds 4 here when release_mmc ran during its load;
  // the new client is closed and the state keeps what the release left.
  if (g_release_epoch.load() != epoch) {
    close_client(std::move(client));
    return false;
  }
  state().mmc = std::move(client);
  return true;
}

void init_local(const py::object& mmc, std::uint64_t epoch) {
  try {
    py::object local_class = front_name("vt_anpr_mmc_local");
    if (local_class.is_none()) vt::raise(ErrorKind::Runtime, "local MMC module unavailable (run: vt-anpr mmc-setup)");
    // An absent, None or empty section becomes an empty dict, so that each lookup below gives its
    // default.
    py::object local = get(mmc, "local", py::none());
    if (!truth(local)) local = py::dict();
    add_log("Loading local MMC model (Qwen3-VL)... this may take a moment", "info");
    // Paths and addresses go through get_or_none, so an empty text becomes None. The numbers use
    // plain get, because zero is a value of its own: n_gpu_layers 0 is passed on as 0.
    py::object client = local_class(
        py::arg("model_path") = get_or_none(local, "model_path"),
        py::arg("mmproj_path") = get_or_none(local, "mmproj_path"),
        py::arg("server_url") = get_or_none(local, "server_url"),
        py::arg("n_gpu_layers") = get(local, "n_gpu_layers", py::int_(99)),
        py::arg("ctx") = get(local, "ctx", py::int_(4096)),
        py::arg("mmc_expand") = get(local, "mmc_expand", py::float_(12.0)),
        py::arg("target_long") = get(local, "target_long", py::int_(1280)),
        py::arg("hf_endpoint") = get_or_none(local, "hf_endpoint"),
        py::arg("allow_download") = get(local, "allow_download", py::bool_(true)));
    if (store_client(std::move(client), epoch)) add_log("MMC local (on-device VLM) enrichment enabled", "success");
  } catch (...) {
    vt::rethrow_if_interrupt();
    state().mmc = py::none();
    add_log("Local MMC init failed: " + error_text(), "error");
  }
}

void init_cloud(const py::object& mmc, const MmcAccount& account, std::uint64_t epoch) {
  try {
    py::object factory = py::module_::import("vantrel_anpr.vantrel_anpr_mmc").attr("_create_mmc_trusted");
    py::object client = factory(account.user_id, account.signature,
                                py::arg("mmc_secret") = get(mmc, "api_secret", py::str("")));
    py::object endpoint = py::getattr(client, "_url", py::none());
    // Set before the epoch test, so the usage address stays recorded even when the client is then
    // closed as overtaken.
    if (truth(endpoint)) state().set_mmc_usage_url(mmc_usage_address(text(endpoint)));
    if (store_client(std::move(client), epoch)) add_log("MMC cloud enrichment enabled", "success");
  } catch (...) {
    vt::rethrow_if_interrupt();
    state().mmc = py::none();
    add_log("MMC client init failed: " + error_text(), "warning");
  }
}

void init_mmc_locked(const py::object& config, const MmcAccount& account, std::uint64_t epoch) {
  // The old client goes before the new one is built, and also when MMC turns out to be disabled.
  // This does not raise the epoch, which would make the build discard its own client.
  release_current();
  py::object mmc = get(config, "mmc", py::dict());
  if (!truth(get(mmc, "enabled", py::bool_(true)))) {
    add_log("MMC disabled by config", "info");
    return;
  }
  py::object word = get(mmc, "backend", py::none());
  // None or an empty text means "cloud". The word is lower-cased, so "LOCAL" selects the local
  // client, and any word other than "local" leads to the cloud one.
  if (!truth(word)) word = py::str("cloud");
  const std::string backend = text(word.attr("lower")());
  state().set_mmc_backend(backend);
  if (backend == "local") {
    init_local(mmc, epoch);
  } else {
    init_cloud(mmc, account, epoch);
  }
}

}  // namespace

MmcAccount mmc_account() {
  return {vt::env::get_or("VANTREL_MMC_USER_ID", ""), vt::env::get_or("VANTREL_MMC_SIGNATURE", "")};
}

std::string mmc_usage_address(const std::string& endpoint) { return vt::vehicle::usage_url(endpoint); }

bool init_models(const py::object& config) {
  // Read before waiting for the lock, so that a release during the wait also cancels this build's
  // client.
  const std::uint64_t epoch = g_release_epoch.load();
  RebuildGuard guard;
  // These lookups and the log texts stand outside the try: a missing "models" section or version
  // raises to the caller, while a failure in the loading below is logged and returns false.
  py::object models = config[py::str("models")];
  py::object detector_version = models[py::str("detector_version")];
  py::object ocr_version = models[py::str("ocr_version")];
  py::object backend = models.contains("backend") ? py::object(models[py::str("backend")]) : py::object(py::str("cpu"));
  add_log("Loading detector " + text(detector_version) + " (" + text(models[py::str("detector_model")]) +
              ", backend=" + text(backend) + ")...",
          "info");
  add_log("Loading OCR " + text(ocr_version) + " (" + text(models[py::str("ocr_model")]) +
              ", region=" + text(models[py::str("region")]) + ", backend=" + text(backend) + ")...",
          "info");
  try {
    state().detector = front_name(detector_factory(detector_version).c_str())(
        models[py::str("detector_model")], py::arg("backend") = models[py::str("backend")],
        py::arg("conf_thres") = models[py::str("confidence")], py::arg("iou_thres") = 0.5);
    py::object region = models[py::str("region")];
    py::object reader = front_name(reader_factory(ocr_version).c_str())(models[py::str("ocr_model")], region,
                                                                        py::arg("backend") = models[py::str("backend")]);
    state().ocr = reader;
    state().set_default_region(text(region));
    // A fresh cache holding just the new reader replaces the old one, so readers made before this
    // load are no longer served from it.
    py::dict cache;
    cache[region] = reader;
    state().ocr_cache = cache;
    add_log("Models loaded successfully!", "success");
    // Read from the environment at each load, so a reload sees changed values; init_mmc uses the
    // account its caller gives.
    const MmcAccount account = mmc_account();
    state().set_mmc_user_id(account.user_id);
    state().set_mmc_signature(account.signature);
    // A client that fails to build is logged inside and does not pass on, so the models still
    // count as loaded.
    init_mmc_locked(config, account, epoch);
    return true;
  } catch (...) {
    vt::rethrow_if_interrupt();
    add_log("Failed to load models: " + error_text(), "error");
    return false;
  }
}

void init_mmc(const py::object& config, const MmcAccount& account) {
  const std::uint64_t epoch = g_release_epoch.load();
  RebuildGuard guard;
  init_mmc_locked(config, account, epoch);
}

void release_mmc() {
  // Raised before the client is closed. In the other order, a build finishing while close() runs
  // would still find its epoch unchanged and store a client after the release.
  ++g_release_epoch;
  release_current();
}

}  // namespace vt::server
