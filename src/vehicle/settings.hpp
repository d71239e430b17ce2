#pragma once
// Settings of the vehicle-attribute modules. Every remote address and every value that belongs
// to the cloud service comes from here, each with an environment override read when the module
// is loaded, so that tests and deployments point them elsewhere.
#include <string>

namespace vt::vehicle {

// Cloud client: service endpoint (VANTREL_MMC_URL) and the name of the header that carries the
// MMC secret (VANTREL_MMC_SECRET_HEADER).
struct CloudSettings {
  std::string url;
  std::string secret_header;
};
CloudSettings cloud_settings_from_env();

// On-device client and its provisioning.
struct LocalSettings {
  std::string model_dir;          // ~/.vantrel/models/vlm
  std::string bin_dir;            // ~/.vantrel/bin
  std::string bin_marker;         // bin_dir/llama_server_path.txt
  std::string dev_dir;            // extra model folder, searched only when set (VANTREL_VLM_DEV_DIR)
  std::string dev_server_bin;     // extra llama-server path, only when set (VANTREL_LLAMA_DEV_BIN)
  std::string hf_repo;            // hub repository of both model files
  std::string hf_rev;             // its revision
  std::string hf_mirror;          // hub mirror origin (VANTREL_HF_MIRROR)
  std::string s3_base;            // object-storage folder ending in "/data/vlm/" (VANTREL_VLM_S3_BASE)
  std::string llama_api_latest;   // newest-release document (VANTREL_LLAMA_API + fixed path)
  std::string llama_dl_base;      // release downloads (VANTREL_LLAMA_DOWNLOAD + fixed path)
  std::string prompt;             // instruction sent with every vehicle crop (VANTREL_VLM_PROMPT)
};
LocalSettings local_settings_from_env();

// The module attributes that carry the local settings, each with the member it holds. The
// module sets them when it loads and reads them at every call, so callers and tests may
// replace them in between.
struct LocalSettingAttribute {
  const char* name;
  std::string LocalSettings::*member;
};
inline constexpr LocalSettingAttribute kLocalSettingAttributes[] = {
    {"_MODEL_DIR", &LocalSettings::model_dir},
    {"_HF_REPO", &LocalSettings::hf_repo},
    {"_HF_REV", &LocalSettings::hf_rev},
    {"_HF_MIRROR", &LocalSettings::hf_mirror},
    {"_S3_BASE", &LocalSettings::s3_base},
    {"_DEV_DIR", &LocalSettings::dev_dir},
    {"_BIN_DIR", &LocalSettings::bin_dir},
    {"_BIN_MARKER", &LocalSettings::bin_marker},
    {"_DEV_SERVER_BIN", &LocalSettings::dev_server_bin},
    {"_LLAMA_API_LATEST", &LocalSettings::llama_api_latest},
    {"_LLAMA_DL_BASE", &LocalSettings::llama_dl_base},
    {"_VLM_PROMPT", &LocalSettings::prompt},
};

inline constexpr const char* kLlmFile = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
inline constexpr const char* kMmprojFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
inline constexpr const char* kServerName = "llama-server";
inline constexpr const char* kUserAgent = "vantrel-anpr";

// CA bundle for HTTPS verification: SSL_CERT_FILE when set, else the system's default store.
std::string ca_file();

}  // namespace vt::vehicle
