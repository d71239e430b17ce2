#pragma once
// The on-device vehicle-attribute client: a llama-server child (or a server that already runs)
// asked about one vehicle crop at a time.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/child_process.hpp"
#include "common/json_text.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

struct LocalOptions {
  std::optional<std::string> model_path;
  std::optional<std::string> mmproj_path;
  std::optional<std::string> server_url;
  std::optional<std::string> server_bin;
  long n_gpu_layers = 99;
  long ctx = 4096;
  std::string host = "127.0.0.1";
  std::optional<long> port;
  double startup_timeout = 180.0;
  double mmc_expand = 12.0;
  long target_long = 1280;
  long max_new_tokens = 160;
  long jpeg_quality = 90;
  std::optional<std::string> sha256_llm;
  std::optional<std::string> sha256_mmproj;
  std::optional<std::string> hf_endpoint;
  bool allow_download = true;
};

// A free TCP port on 127.0.0.1, as the system assigns one for port 0.
int free_port();

class LocalClient {
 public:
  // Attaches to options.server_url, or resolves the model files and program, starts
  // llama-server and returns once it answers /health with 200.
  LocalClient(const LocalOptions& options, const LocalSettings& settings);
  ~LocalClient();  // close(), errors ignored
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // Per plate box (nothing: the whole picture) one attribute record; `bgr` is H x W x 3.
  json::Json enrich(const cv::Mat& bgr, const std::vector<std::optional<std::vector<double>>>& boxes);
  // Sends one picture (BGR) with the prompt; returns the reply's content and the seconds taken.
  std::pair<json::Json, double> generate(const cv::Mat& bgr);
  // Stops an owned child: SIGTERM to its group, 15 s, SIGKILL, 5 s.
  void close();

  void spawn(const std::string& program, const std::string& llm, const std::string& mmproj, long ngl,
             long ctx, const std::string& host, int port, double timeout);
  void wait_ready(double timeout);

  std::optional<pid_t> child_pid() const;
  bool owns() const { return owns_; }
  const std::string& prompt() const { return prompt_; }
  int expand10() const { return expand10_; }
  int target_long() const { return target_long_; }
  int max_tokens() const { return max_tok_; }
  int jpeg_quality() const { return jpeg_q_; }
  const std::string& server_url() const { return server_url_; }
  std::optional<int> port() const { return port_; }

 private:
  std::optional<proc::Child> proc_;
  bool owns_ = false;
  std::string prompt_;
  int expand10_ = 120;
  int target_long_ = 1280;
  int max_tok_ = 160;
  int jpeg_q_ = 90;
  std::string server_url_;
  std::optional<int> port_;
};

}  // namespace vt::vehicle
