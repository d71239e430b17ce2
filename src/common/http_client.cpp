#include "common/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <pybind11/pybind11.h>

#include "common/ascii_text.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
#include "common/url_origin.hpp"

namespace py = pybind11;

namespace vt::http {
namespace {

constexpr size_t kBlockSize = 8192;
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr auto kSignalInterval = std::chrono::milliseconds(100);

// Set while a stopped server's transfers are cut (cut_serving_transfers). One for the whole
// process: the server's module cuts what the vehicle-attribute modules transfer.
std::atomic<bool>& serving_transfers_cut() {
  static std::atomic<std::atomic<bool>*> found{nullptr};
  std::atomic<bool>* cut = found.load(std::memory_order_acquire);
  if (cut) return *cut;
  if (!Py_IsInitialized()) {
    static std::atomic<bool> local{false};
    cut = &local;
  } else {
    // The GIL serialises every module's first lookup, so exactly one flag is made.
    vt::GilAcquire gil;
    constexpr const char* kName = "vantrel_anpr.serving_transfers_cut";
    void* shared = py::get_shared_data(kName);
    if (!shared) shared = py::set_shared_data(kName, new std::atomic<bool>(false));  // never destroyed
    cut = static_cast<std::atomic<bool>*>(shared);
  }
  found.store(cut, std::memory_order_release);
  return *cut;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_millis(double seconds) { return static_cast<long>(std::ceil(seconds * 1000.0)); }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const BodySink& sink;
  const HeadersSink& on_headers;
  bool raise_for_status;
  Redirects redirects;
  const std::string& url;         // address of this request
  std::size_t max_body;           // largest body taken (0: no bound)
  bool may_follow;                // a same-origin redirect may still be followed
  std::optional<std::string> redirect_target{};  // the same-origin redirect this reply asks for
  Response response{};
  std::string reason{};          // reason phrase of the latest status line
  bool body_started = false;     // the final reply has been seen (first block or end)
  bool error_reply = false;      // the final reply is an error that raise_for_status reports
  std::string error_body{};
  std::exception_ptr callback_error{};
  std::chrono::steady_clock::time_point last_activity{};  // last byte received or sent
  curl_off_t uploaded = 0;
  std::size_t received = 0;      // body bytes of the final reply so far

  // The final reply is known: decide where its body goes and announce its headers.
  void begin_body() {
    if (body_started) return;
    body_started = true;
    if (raise_for_status && (response.status < 200 || response.status > 299)) {
      error_reply = true;
    } else if (on_headers) {
      on_headers(response.status, response.headers);
    }
  }

  // At the end of a reply's header block: the address to go on to when it is a redirect that
  // the same-origin rule lets us follow.
  void note_redirect() {
    redirect_target.reset();
    if (redirects != Redirects::same_origin || !may_follow || !is_redirect_status(response.status)) return;
    if (auto location = response.header("location")) redirect_target = same_origin_target(url, *location);
  }

  // A reply whose header block ended is final unless it is informational (1xx) or a redirect
  // that libcurl or perform() is about to follow.
  bool is_final_reply() const {
    long status = response.status;
    if (status < 200 || redirect_target) return false;
    return !(redirects == Redirects::any && status >= 300 && status <= 399 && response.header("location"));
  }

  void deliver(std::string_view data) {
    if (redirect_target) return;  // the body of a redirect that is followed
    begin_body();
    received += data.size();
    // An error reply keeps only its start (error_body), so only other replies are bounded.
    if (max_body && received > max_body && !error_reply)
      throw Error(ErrorKind::OS, "Reply larger than " + std::to_string(max_body) + " bytes");
    if (error_reply) {
      error_body.append(data.substr(0, kErrorBodyLimit - std::min(kErrorBodyLimit, error_body.size())));
    } else if (sink) {
      while (!data.empty()) {
        auto block = data.substr(0, kBlockSize);
        sink(block);
        data.remove_prefix(block.size());
      }
    } else {
      response.body.append(data);
    }
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (auto status = parse_header_line(line, t->response.headers)) {
    t->response.status = *status;
    auto rest = trim(line);
    auto space = rest.find(' ');
    auto reason_at = space == std::string_view::npos ? std::string_view::npos : rest.find(' ', space + 1);
    t->reason = reason_at == std::string_view::npos ? std::string() : std::string(trim(rest.substr(reason_at)));
  } else if (trim(line).empty()) {
    if (t->response.status >= 200) t->note_redirect();
    if (!t->is_final_reply()) return size * count;
    // Announce the headers as soon as they are complete, not with the first body bytes, so a
    // reply that stalls after its headers is still known to have arrived.
    try {
      t->begin_body();
    } catch (...) {
      vt::rethrow_forced_unwind();
      t->callback_error = std::current_exception();
      return 0;
    }
  }
  return size * count;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  try {
    t->deliver(std::string_view(data, size * count));
  } catch (...) {
    vt::rethrow_forced_unwind();
    t->callback_error = std::current_exception();
    return 0;  // anything but the full count aborts the transfer
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (uploaded != t->uploaded) {
    t->uploaded = uploaded;
    t->last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

curl_slist* build_header_list(const Headers& headers, bool empty_body) {
  curl_slist* list = nullptr;
  bool has_expect = false;
  bool has_type = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      raise(ErrorKind::Runtime, "Out of memory building request headers");
    }
    list = next;
  };
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == "expect") has_expect = true;
    if (ascii_lower(name) == "content-type") has_type = true;
    // libcurl sends "Name;" as a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Large bodies go out at once rather than waiting for a "100 Continue" that servers may skip.
  if (!has_expect) append("Expect:");
  // libcurl labels every POST body as a form; an empty body is no form.
  if (empty_body && !has_type) append("Content-Type:");
  return list;
}

// Sets an option whose refusal would leave the transfer less safe than asked (other protocols,
// unchecked certificates, unbounded redirects): a refusal fails the request.
template <class Value>
void require_option(CURL* h, CURLoption option, Value value, const char* what) {
  const CURLcode code = curl_easy_setopt(h, option, value);
  if (code != CURLE_OK)
    raise(ErrorKind::Runtime, std::string("HTTP client cannot ") + what + ": " + curl_easy_strerror(code));
}

void configure(CURL* h, const Request& request, Transfer& transfer, curl_slist* header_list,
               curl_slist* connect_to) {
  require_option(h, CURLOPT_URL, request.url.c_str(), "take the address");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  require_option(h, CURLOPT_PROTOCOLS_STR, "http,https", "limit the protocols to HTTP and HTTPS");
  require_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "limit redirects to HTTP and HTTPS");
  require_option(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::any ? 1L : 0L, "set the redirect rule");
  require_option(h, CURLOPT_MAXREDIRS, 30L, "bound the redirects");
  require_option(h, CURLOPT_SSL_VERIFYPEER, 1L, "verify certificates");
  require_option(h, CURLOPT_SSL_VERIFYHOST, 2L, "verify host names");
  if (!request.ca_file.empty()) require_option(h, CURLOPT_CAINFO, request.ca_file.c_str(), "use the CA file");
  if (request.bypass_proxy) require_option(h, CURLOPT_NOPROXY, "*", "connect without a proxy");
  if (connect_to) require_option(h, CURLOPT_CONNECT_TO, connect_to, "connect to the given address");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBlockSize));

  if (request.connect_timeout > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(request.connect_timeout));
  if (request.total_timeout > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(request.total_timeout));

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "POST" || method == "PUT" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

// True when the connection is up and nothing has been received or sent for `read_timeout`.
bool read_timed_out(CURL* easy, const Transfer& t, std::chrono::steady_clock::time_point started,
                    double read_timeout) {
  if (read_timeout <= 0) return false;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  if (connect_us == 0 && t.last_activity == std::chrono::steady_clock::time_point{}) return false;
  auto anchor = std::max(t.last_activity, started + std::chrono::microseconds(connect_us));
  return std::chrono::steady_clock::now() - anchor > std::chrono::duration<double>(read_timeout);
}

// Runs the transfer to its end, without the GIL. A caller that held it gets it back every 100 ms
// to run Python's signal handlers; a raised exception ends the transfer. On a thread whose work
// the interpreter's exit stops, the exit and a server's stop past its grace cancel a transfer in
// flight rather than wait for it; elsewhere they leave the transfer be, as Python leaves a daemon
// thread's work.
CURLcode run(CURLM* multi, CURL* easy, const Transfer& transfer, const Request& request) {
  // A limit on silence no shorter than the whole transfer's never ends a transfer first.
  const double read_timeout =
      request.total_timeout > 0 && request.read_timeout >= request.total_timeout ? 0 : request.read_timeout;
  const bool poll_signals = holds_gil();
  const bool serving = ExitStopsThisThread::current();
  std::atomic<bool>* cut = serving && !ProgramWorkOnThisThread::current() ? &serving_transfers_cut() : nullptr;
  std::atomic<bool> cancelled{false};
  std::optional<ExitWaitsFor> activity;
  if (serving) activity.emplace([&cancelled] { cancelled = true; });
  GilReleaseIfHeld released;
  const auto started = std::chrono::steady_clock::now();
  auto last_check = started;
  int running = 1;
  for (;;) {
    if (cut && cut->load())
      throw Error(ErrorKind::OS, "Transfer cancelled: the server is stopping");
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) raise(ErrorKind::Runtime, std::string("HTTP client failure: ") + curl_multi_strerror(mc));
    if (!running) break;
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kSignalInterval.count()), nullptr);
    if (mc != CURLM_OK) raise(ErrorKind::Runtime, std::string("HTTP client failure: ") + curl_multi_strerror(mc));
    if (cancelled) throw Error(ErrorKind::OS, "Transfer cancelled: the program is exiting");
    if (read_timed_out(easy, transfer, started, read_timeout)) {
      if (transfer.uploaded < static_cast<curl_off_t>(request.body.size()))
        throw Error(ErrorKind::Timeout, "Timed out sending the request").unsent();
      throw Error(ErrorKind::Timeout, "Read timed out");
    }
    if (poll_signals) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_check >= kSignalInterval) {
        last_check = now;
        vt::GilAcquire gil;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    }
  }
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return CURLE_OK;
}

// The system's text for a failed connection ("Connection refused"), else libcurl's; for a
// time-out the failure's own text.
std::string failure_reason(CURL* h, CURLcode code, const Error& error) {
  if (code == CURLE_OPERATION_TIMEDOUT) return error.what();
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR))
    return std::strerror(static_cast<int>(os_errno));
  return curl_easy_strerror(code);
}

// True when the whole request went out before the failure.
bool request_was_sent(CURL* h, CURLcode code, const Request& request) {
  curl_off_t connect_us = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  if (connect_us == 0 || code == CURLE_SEND_ERROR) return false;
  return uploaded >= static_cast<curl_off_t>(request.body.size());
}

// The failure for a libcurl result other than CURLE_OK.
Error transport_error(CURL* h, CURLcode code, const Request& request) {
  const std::string reason = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect_us = 0;
      curl_off_t total_us = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us);
      bool total_expired = request.total_timeout > 0 && total_us >= to_millis(request.total_timeout) * 1000;
      // Not connected once the time to connect is over: the connection timed out, also when the
      // whole transfer's limit ran out at the same moment.
      bool connect_expired = request.connect_timeout > 0 && total_us >= to_millis(request.connect_timeout) * 1000;
      if (connect_us == 0 && (connect_expired || !total_expired))
        return Error(ErrorKind::Timeout, "Connection timed out");
      return Error(ErrorKind::Timeout, "Request timed out");
    }
    case CURLE_PARTIAL_FILE: {
      curl_off_t received = 0;
      curl_off_t expected = -1;
      curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      std::string text = "Transfer broken off: received " + std::to_string(received) + " bytes";
      if (expected >= 0) text += " of " + std::to_string(expected);
      return Error(ErrorKind::OS, text);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error(ErrorKind::OS, "Connection failed: " + reason);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Error(ErrorKind::OS, "Connection broken: " + reason);
    default:
      return Error(ErrorKind::OS, "Request failed: " + reason);
  }
}

[[noreturn]] void raise_transport_error(CURL* h, CURLcode code, const Request& request) {
  Error error = transport_error(h, code, request);
  error.with_reason(failure_reason(h, code, error));
  if (!request_was_sent(h, code, request)) error.unsent();
  throw error;
}

}  // namespace

void cut_serving_transfers(bool cut) { serving_transfers_cut().store(cut); }

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::optional<long> parse_header_line(std::string_view line, Headers& headers) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  if (line.substr(0, 5) == "HTTP/") {
    headers.clear();
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    return status;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Folded continuation of the previous header's value.
    if (!headers.empty()) {
      auto more = trim(line);
      if (!more.empty()) headers.back().second.append(" ").append(more);
    }
    return std::nullopt;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return std::nullopt;
}

namespace {

// One transfer. With `may_follow`, a same-origin redirect reply sets `redirect_target` and is
// returned without its body, headers sink or status error.
Response perform_once(const Request& request, const BodySink& sink, bool raise_for_status,
                      const HeadersSink& on_headers, bool may_follow, std::optional<std::string>& redirect_target) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) raise(ErrorKind::Runtime, "HTTP client could not be initialised");
  std::unique_ptr<curl_slist, ListDeleter> header_list(build_header_list(request.headers, request.body.empty()));
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  if (!request.connect_to.empty()) {
    // Any host and any port of the URL ("::") goes to the given place.
    connect_to.reset(curl_slist_append(nullptr, ("::" + request.connect_to).c_str()));
    if (!connect_to) raise(ErrorKind::Runtime, "Out of memory building the connection target");
  }

  Transfer transfer{.sink = sink,
                    .on_headers = on_headers,
                    .raise_for_status = raise_for_status,
                    .redirects = request.redirects,
                    .url = request.url,
                    .max_body = request.max_body,
                    .may_follow = may_follow};
  configure(easy.get(), request, transfer, header_list.get(), connect_to.get());

  curl_multi_add_handle(multi.get(), easy.get());
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy.get()};

  CURLcode code = run(multi.get(), easy.get(), transfer, request);
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (code == CURLE_OK && transfer.redirect_target) {
    redirect_target = std::move(transfer.redirect_target);
    return std::move(transfer.response);
  }
  if (transfer.error_reply || code == CURLE_OK) {
    if (code == CURLE_OK) transfer.begin_body();
    if (transfer.error_reply) {
      std::string text = "HTTP error " + std::to_string(transfer.response.status);
      if (!transfer.reason.empty()) text += " " + transfer.reason;
      throw Error(ErrorKind::OS, text, transfer.response.status, std::move(transfer.error_body))
          .with_reason(transfer.reason);
    }
    return std::move(transfer.response);
  }
  raise_transport_error(easy.get(), code, request);
}

// The request that follows a redirect reply of `status` to `target`: a POST becomes a GET
// without body for 301, 302 and 303, any other method but HEAD for 302 and 303.
void redirect(Request& request, long status, std::string target) {
  request.url = std::move(target);
  const bool to_get = request.method == "POST" ? status != 307 && status != 308
                                               : request.method != "HEAD" && (status == 302 || status == 303);
  if (!to_get) return;
  request.method = "GET";
  request.body.clear();
  std::erase_if(request.headers, [](const auto& header) {
    const std::string name = ascii_lower(header.first);
    return name == "content-type" || name == "content-length";
  });
}

}  // namespace

Response perform(const Request& request, const BodySink& sink, bool raise_for_status,
                 const HeadersSink& on_headers) {
  std::optional<std::string> target;
  if (request.redirects != Redirects::same_origin)
    return perform_once(request, sink, raise_for_status, on_headers, false, target);
  std::optional<Request> moved;  // the request as redirects changed it
  for (int hop = 0;; ++hop) {
    const Request& current = moved ? *moved : request;
    Response response = perform_once(current, sink, raise_for_status, on_headers, hop < kMaxSameOriginRedirects, target);
    if (!target) return response;
    if (!moved) moved = request;
    redirect(*moved, response.status, std::move(*target));
    target.reset();
  }
}

}  // namespace vt::http
