/*
 * Builds the complete default record that file contents and environment values are later laid
 * over. Sections are added in the order a saved file lists them. The environment step raises a key
 * error when a set variable's section is absent, so the server, models and mmc sections must exist
 * here.
 */
#include "common/path_text.hpp"
#include "server/config/server_config.hpp"

namespace vt::server_config {

Json get_default_config() {
  const std::string dir = get_config_dir();
  Json config = Json::object();

  // Each section is filled before config gains its next key, so no section reference is used after
  // its parent has grown, which could move the members.
  Json& server = config["server"] = Json::object();
  server["host"] = "127.0.0.1";
  server["port"] = 8000;
  server["threads"] = 4;

  Json& models = config["models"] = Json::object();
  models["detector_version"] = "v16";
  models["detector_model"] = "640p_fp32";
  models["ocr_version"] = "v16";
  models["ocr_model"] = "fp32";
  models["region"] = "univ";
  models["backend"] = "cpu";
  models["confidence"] = 0.25;

  Json& storage = config["storage"] = Json::object();
  storage["save_images"] = true;
  storage["max_history"] = 1000;
  storage["max_logs"] = 500;
  storage["database"] = join_path(dir, "server_history.db");

  Json& health = config["health"] = Json::object();
  health["enabled"] = true;
  health["interval"] = 30;
  health["max_failures"] = 3;

  Json& mmc = config["mmc"] = Json::object();
  mmc["enabled"] = true;
  mmc["backend"] = "cloud";
  mmc["api_secret"] = "";
  // Added as the last key of mmc for the same reason: mmc must not grow while local is in use.
  Json& local = mmc["local"] = Json::object();
  local["model_path"] = "";
  local["mmproj_path"] = "";
  local["server_url"] = "";
  local["n_gpu_layers"] = 99;
  local["ctx"] = 4096;
  local["mmc_expand"] = 12.0;
  local["target_long"] = 1280;
  local["hf_endpoint"] = "";
  local["allow_download"] = true;

  Json& logging = config["logging"] = Json::object();
  logging["level"] = "info";
  logging["file"] = join_path(join_path(dir, "logs"), "server.log");
  return config;
}

}  // namespace vt::server_config
