/*
 * Builds the cloud and local settings from environment variables and built-in defaults, anew at
 * each call. The local folders all hang from one folder in the user's home, and bin_marker is
 * derived from bin_dir, so bin_dir has to be filled first.
 */
#include "vehicle/settings.hpp"

#include "common/env.hpp"

namespace vt::vehicle {

namespace {

// Seven keys are asked for, each with a "_conf" partner such as "make" and "make_conf", so a full
// answer holds fourteen entries.
const char* kDefaultPrompt =
    "You are a vehicle analyst. Look at the vehicle in this image that carries a licence plate "
    "and answer with one JSON object only, no other text, with exactly these keys: "
    "\"make\", \"model\", \"color\", \"type\", \"plate\", \"plate_nation\", \"vehicle_side\", "
    "each a short text (\"type\" such as sedan, suv, truck, van, bus, motorcycle; "
    "\"plate\" the plate characters without spaces; \"plate_nation\" the country code of the "
    "plate; \"vehicle_side\" front or rear), and for each of them the same key followed by "
    "\"_conf\" with your confidence as a number from 0 to 1. Use \"unknown\" with confidence 0 "
    "for anything you cannot tell.";

// Both "/h" and "/h/" joined with "bin" give "/h/bin".
std::string join(const std::string& a, const std::string& b) {
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace

// The values fill the members by position, address first. Both are strings, so swapping them would
// still compile.
CloudSettings cloud_settings_from_env() {
  return {env::get_or("VANTREL_MMC_URL", "https://mmc.vantrel.ai/v1/mmc/anpr"),
          env::get_or("VANTREL_MMC_SECRET_HEADER", "X-MMC-Secret")};
}

LocalSettings local_settings_from_env() {
  LocalSettings s;
  std::string root = join(env::home_dir(), ".vantrel");
  s.model_dir = join(join(root, "models"), "vlm");
  s.bin_dir = join(root, "bin");
  s.bin_marker = join(s.bin_dir, "llama_server_path.txt");
  s.dev_dir = env::get_or("VANTREL_VLM_DEV_DIR", "");
  s.dev_server_bin = env::get_or("VANTREL_LLAMA_DEV_BIN", "");
  s.hf_repo = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
  s.hf_rev = "main";
  s.hf_mirror = env::get_or("VANTREL_HF_MIRROR", "https://hf-mirror.com");
  s.s3_base = env::get_or("VANTREL_VLM_S3_BASE", "https://models.vantrel.ai/data/vlm/");
  // The override replaces only the origin, and the fixed path is appended as it stands, so an
  // origin given with a final slash yields a double one. The "/latest" ending matters too:
  // release_by_tag_url cuts it off to build the address of a tagged release.
  s.llama_api_latest = env::get_or("VANTREL_LLAMA_API", "https://api.github.com") +
                       "/repos/ggml-org/llama.cpp/releases/latest";
  s.llama_dl_base = env::get_or("VANTREL_LLAMA_DOWNLOAD", "https://github.com") +
                    "/ggml-org/llama.cpp/releases/download";
  s.prompt = env::get_or("VANTREL_VLM_PROMPT", kDefaultPrompt);
  return s;
}

std::string ca_file() { return env::get_or("SSL_CERT_FILE", ""); }

}  // namespace vt::vehicle
