#pragma once
// Building and replacing the server's models and its vehicle-attribute client.
//
// init_models, init_mmc and release_mmc never interleave: builds are serialised by one lock
// (waiting for it releases the GIL), so a health-monitor reload, a model change and a back-end
// switch run one after the other. A release (shut-down) never waits for a running build (the
// on-device client may take minutes to start); instead a build that finishes after a release
// closes the client it made and stores nothing, so no client and no llama-server outlive the
// shut-down. A client replaced by a new build is always closed.
//
// The factories are looked up by name when a build step runs: the detector and reader factories
// and vt_anpr_mmc_local in the package front `vantrel_anpr`, _create_mmc_trusted in
// `vantrel_anpr.vantrel_anpr_mmc`. All functions need the GIL.
#include <string>

#include <pybind11/pybind11.h>

namespace vt::server {

// The cloud service account that the cloud client and the usage query carry.
struct MmcAccount {
  std::string user_id;
  std::string signature;
};

// The account from its setting: the environment variables VANTREL_MMC_USER_ID and
// VANTREL_MMC_SIGNATURE (empty texts when unset). It is never part of the configuration record,
// so it is never written to the configuration file.
MmcAccount mmc_account();

// Builds detector and reader from config["models"] and stores them in the state, then sets up
// the vehicle-attribute client. True when both models were stored. A missing "models" section or
// key (detector_version, ocr_version, detector_model, ocr_model, region) raises KeyError;
// every failure of the build itself is logged ("Failed to load models: ...") and gives false.
bool init_models(const pybind11::object& config);

// (Re)builds the vehicle-attribute client from config["mmc"]: releases the old one first.
// Failures of the build are logged, never raised.
void init_mmc(const pybind11::object& config, const MmcAccount& account);

// Releases the vehicle-attribute client (closing it when it can be closed; errors ignored) and
// makes builds still running store no client. Never fails.
void release_mmc();

// The usage-query address for a cloud endpoint: the part before its first "/v1/" (all of it when
// there is none), then "/v1/mmc/usage".
std::string mmc_usage_address(const std::string& endpoint);

}  // namespace vt::server
