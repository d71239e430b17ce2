/*
 * Asks a llama-server over HTTP about each vehicle in a picture, one request per box. The
 * constructor either attaches to a given address or resolves the files, spawns the server and
 * waits until its health check succeeds. enrich then cuts a crop for each box, generate sends it
 * and takes the answer's content out of the reply, and the records are gathered with their
 * timings. close stops a child that this client started and leaves an attached server running.
 */
#include "vehicle/local_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <pybind11/pybind11.h>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/http_client.hpp"
#include "common/image_codec.hpp"
#include "common/number_text.hpp"
#include "vehicle/local_crop.hpp"
#include "vehicle/local_reply.hpp"
#include "vehicle/model_files.hpp"
#include "vehicle/reply_bounds.hpp"
#include "vehicle/server_lookup.hpp"

namespace vt::vehicle {

using json::Json;

namespace {

constexpr double kChatTimeout = 180;  // seconds

// Request paths are appended with their own leading slash, so one left here would be doubled.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the system pick a port, and getsockname writes the choice into addr in
  // network byte order, which is why ntohs is needed on return.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    raise_os_error(err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

LocalClient::LocalClient(const LocalOptions& o, const LocalSettings& settings) {
  owns_ = !o.server_url.has_value();
  prompt_ = settings.prompt;
  // The factor is kept in whole tenths and expand_crop divides it by 10 again: 12.0 is stored as
  // 120, and 12.34 as 123, which acts as 12.3.
  expand10_ = static_cast<int>(std::nearbyint(o.mmc_expand * 10));
  target_long_ = static_cast<int>(o.target_long);
  max_tok_ = static_cast<int>(o.max_new_tokens);
  jpeg_q_ = static_cast<int>(o.jpeg_quality);
  // Attaching makes no health check and leaves proc_ and port_ empty, so an unreachable server
  // shows up at the first request.
  if (o.server_url) {
    server_url_ = strip_trailing_slashes(*o.server_url);
    return;
  }
  // A path given by the caller is used as it stands; only without one do the digest and download
  // options come into play.
  std::string llm = o.model_path && !o.model_path->empty()
                        ? *o.model_path
                        : resolve_file(settings, kLlmFile, o.sha256_llm, o.hf_endpoint, o.allow_download);
  std::string mmproj = o.mmproj_path && !o.mmproj_path->empty()
                           ? *o.mmproj_path
                           : resolve_file(settings, kMmprojFile, o.sha256_mmproj, o.hf_endpoint,
                                          o.allow_download);
  // Port 0 counts as not given.
  int port = o.port && *o.port != 0 ? static_cast<int>(*o.port) : free_port();
  port_ = port;
  server_url_ = "http://" + o.host + ":" + std::to_string(port);
  std::string program = find_server_bin(settings, o.server_bin);
  spawn(program, llm, mmproj, o.n_gpu_layers, o.ctx, o.host, port, o.startup_timeout);
}

// An error leaving a destructor would end the process, so a failed stop is swallowed here.
LocalClient::~LocalClient() {
  try {
    close();
  } catch (...) {
    vt::rethrow_forced_unwind();
  }
}

void LocalClient::spawn(const std::string& program, const std::string& llm, const std::string& mmproj,
                        long ngl, long ctx, const std::string& host, int port, double timeout) {
  // A name with a slash is a path and is checked directly; a bare name is left to find_program.
  bool exists = program.find('/') != std::string::npos ? ::access(program.c_str(), F_OK) == 0
                                                       : proc::find_program(program).has_value();
  if (!exists) raise(ErrorKind::FileNotFound, "llama-server not found: " + program);
  proc::SpawnOptions options;
  options.argv = {program, "-m", llm, "--mmproj", mmproj, "-ngl", std::to_string(ngl), "-c",
                  std::to_string(ctx), "--host", host, "--port", std::to_string(port),
                  "--parallel", "1"};
  // Nobody reads the server's output, and an unread pipe could fill up and block it.
  options.out = proc::Stdio::Null;
  options.err = proc::Stdio::Null;
  // A group of its own lets close signal the server's whole group without hitting this process.
  options.new_process_group = true;
  proc_.emplace(proc::Child::spawn(options));
  // C++ runs no destructor for an object whose constructor throws, so the cleanup can't be left to
  // ~LocalClient.
  try {
    wait_ready(timeout);
  } catch (...) {
    // Whatever ends the wait (Ctrl-C among them), the child must not outlive the failed start.
    try {
      close();
    } catch (...) {
      vt::rethrow_forced_unwind();
    }
    throw;
  }
}

void LocalClient::wait_ready(double timeout) {
  // A steady deadline: a wall clock set back during the wait must not stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looking at the child first reports a crashed server at once instead of after the full
    // time-out.
    if (proc_) {
      if (auto code = proc_->poll())
        raise(ErrorKind::Runtime, "llama-server exited early (code " + std::to_string(*code) + ")");
    }
    // A refused connection or a status other than 200 only means not ready yet. A try begun just
    // before the deadline may run up to 2 seconds past it.
    try {
      http::Request request;
      request.url = server_url_ + "/health";
      request.connect_timeout = 2;
      request.read_timeout = 2;
      request.total_timeout = 2;
      request.max_body = kMaxReplyBytes;
      if (http::perform(request, {}, false).status == 200) return;
    } catch (const http::Error&) {
    }
    proc::sleep_interruptible(0.5);
  }
  // The child is stopped before the error is raised; the second close, in spawn's handler, then
  // finds none and does nothing.
  close();
  raise(ErrorKind::Timeout, "llama-server not ready within " + json::float_repr(timeout) + "s");
}

std::pair<Json, double> LocalClient::generate(const cv::Mat& bgr) {
  // Shrinking and encoding touch no Python objects, so other Python threads can run meanwhile.
  // This shrink matters for whole pictures, since a crop from expand_crop has normally been scaled
  // to target_long_ already.
  std::string b64 = without_gil([&] {
    auto jpeg = image::encode_jpeg(shrink_to_long(bgr, target_long_), jpeg_q_);
    return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  });

  Json image_part = {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + b64}}}};
  Json text_part = {{"type", "text"}, {"text", prompt_}};
  Json message = {{"role", "user"}, {"content", Json::array({image_part, text_part})}};
  Json body = Json::object();
  body["messages"] = Json::array({message});
  // Temperature 0 asks for the likeliest token at each step, which keeps answers as repeatable as
  // the server allows.
  body["temperature"] = 0;
  body["max_tokens"] = max_tok_;

  http::Request request;
  request.method = "POST";
  request.url = server_url_ + "/v1/chat/completions";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::dumps(body);
  // One chat request takes at most this long in all, however its reply arrives.
  request.connect_timeout = kChatTimeout;
  request.read_timeout = kChatTimeout;
  request.total_timeout = kChatTimeout;
  request.max_body = kMaxReplyBytes;
  // The clock covers the exchange and the parsing of the reply, but not the encoding above.
  const auto start = std::chrono::steady_clock::now();
  http::Response response = http::perform(request);
  Json reply = parse_reply(response.body);
  const double seconds = seconds_since(start);
  // The checks go down one level at a time, choices, first item, message, content, so each lookup
  // is made on a value known to hold it. The error kinds match those of the same lookups in
  // Python.
  if (!reply.is_object() || !reply.contains("choices")) raise(ErrorKind::Key, "choices");
  const Json& choices = reply["choices"];
  if (!choices.is_array() || choices.empty()) raise(ErrorKind::Index, "list index out of range");
  const Json& first = choices[0];
  if (!first.is_object() || !first.contains("message")) raise(ErrorKind::Key, "message");
  const Json& msg = first["message"];
  if (!msg.is_object() || !msg.contains("content")) raise(ErrorKind::Key, "content");
  return {msg["content"], seconds};
}

Json LocalClient::enrich(const cv::Mat& bgr, const std::vector<std::optional<std::vector<double>>>& boxes) {
  const auto t0 = std::chrono::steady_clock::now();
  Json results = Json::array();
  double model_seconds = 0.0;
  for (const auto& box : boxes) {
    // No box or an empty one means the whole picture; a box of one to three numbers still reaches
    // expand_crop, which raises an Index error.
    cv::Mat crop = box && !box->empty()
                       ? without_gil([&] { return expand_crop(bgr, *box, expand10_, target_long_); })
                       : bgr;
    // An error for one box ends the whole call, and records already gathered are lost.
    auto [content, seconds] = generate(crop);
    model_seconds += seconds;
    results.push_back(attributes_from_content(content));
  }
  Json reply = Json::object();
  reply["results"] = std::move(results);
  // Two boxes taking 1.2 and 0.8 seconds in generate give 2.0 here, while mmc_request_sec also
  // counts cropping and encoding.
  reply["mmc_model_sec"] = py_round(model_seconds, 3);
  reply["mmc_request_sec"] = py_round(seconds_since(t0), 3);
  reply["mmc_backend"] = "local";
  return reply;
}

void LocalClient::close() {
  // With no child there is nothing to stop, so closing twice does no harm.
  if (!proc_ || !owns_) {
    proc_.reset();
    return;
  }
  // If the stop fails, proc_ is kept, so a later close can try again.
  if (!proc_->stop(15.0, 5.0)) raise(ErrorKind::Timeout, "llama-server did not exit within 5 seconds of SIGKILL");
  proc_.reset();
}

std::optional<pid_t> LocalClient::child_pid() const {
  if (!proc_) return std::nullopt;
  return proc_->pid();
}

}  // namespace vt::vehicle
