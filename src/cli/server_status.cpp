#include "cli/server_status.hpp"

#include <algorithm>
#include <string>

#include "cli/py_util.hpp"
#include "cli/server_client.hpp"
#include "cli/server_replies.hpp"
#include "common/child_process.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/os_files.hpp"
#include "common/py_args.hpp"
#include "common/py_text.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

constexpr double kStatusTimeout = 5;
// The log is read whole; a file beyond this is refused rather than exhausting memory.
constexpr std::uint64_t kMaxLogBytes = std::uint64_t{1} << 30;

json::Json get_json(const std::string& url) {
  ServerCall call;
  call.url = url;
  call.timeout = kStatusTimeout;
  return server_api(call);
}

// "  MMC:      ..." for a server with vehicle attributes: the day's usage, or "quota unknown".
std::string mmc_usage_line(const std::string& url) {
  try {
    const json::Json reply = get_json(url + "/api/mmc/status");
    const json::Json& usage = reply_object(reply);
    return "  MMC:      Available (" + member_text(usage, "mmc_calls_today", "0") + "/" +
           member_text(usage, "mmc_daily_limit", "0") + " today, " + member_text(usage, "mmc_remaining", "0") +
           " remaining)";
  } catch (...) {
    rethrow_if_interrupt();
    return "  MMC:      Available (quota unknown)";
  }
}

// The lines of a running server's health reply and the version comparison; a failure ends them
// where it happened.
void print_health_report(const DaemonOps& ops, const std::string& url) {
  const json::Json reply = get_json(url + "/api/health?detailed=true");
  const json::Json& health = reply_object(reply);
  print_line("  Version:  " + member_text(health, "version", "?"));
  print_line("  Detector: " + member_text(health, "detector_version", "?") + " (" +
             member_text(health, "sdk_version", "?") + ")");
  print_line("  OCR:      " + member_text(health, "ocr_version", "?"));
  print_line("  Region:   " + member_text(health, "region", "?"));
  print_line("  Threads:  " + member_text(health, "threads", "?"));
  print_line("  Requests: " + member_text(health, "requests_served", "0"));
  print_line("  Errors:   " + member_text(health, "errors", "0"));
  auto uptime = health.find("uptime");
  print_line("  Uptime:   " + (uptime == health.end() ? std::string("0s") : uptime_text(*uptime)));
  if (member_truthy(health, "health_check")) {
    const json::Json& check = reply_object(health["health_check"]);
    print_line(std::string("  Health:   ") + (member_truthy(check, "healthy") ? "OK" : "UNHEALTHY"));
    const std::string memory = memory_text(check);
    if (!memory.empty()) print_line("  Memory:   " + memory);
  }
  if (member_truthy(health, "mmc_available")) {
    print_line(mmc_usage_line(url));
  } else {
    print_line("  MMC:      Unavailable");
  }

  // A server that names no version, or a package whose version is unknown, is not compared.
  auto running = health.find("version");
  if (running == health.end() || (running->is_string() && running->get<std::string>() == "?")) return;
  const std::string installed = py_args::text(ops.get_installed_version());
  if (installed == "unknown" || (running->is_string() && running->get<std::string>() == installed)) return;
  print_line("");
  print_line("  WARNING: Version mismatch!");
  print_line("    Running server:    " + py_str(*running));
  print_line("    Installed package: " + installed);
  print_line("    Run: vt-anpr server upgrade");
}

void follow_log(const std::string& path) {
  proc::SpawnOptions options;
  options.argv = {"tail", "-f", path};
  proc::Child tail = proc::Child::spawn(options);
  try {
    tail.wait(-1);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    // Ctrl-C ends the view quietly; the terminal's interrupt may not have reached tail.
    tail.stop(2, 2);
  }
}

// The last `count` lines (all for a count of at least the number of lines, all but the first
// -count for a negative count, none for 0).
void print_last_lines(const std::string& text, long count) {
  const auto lines = py_splitlines(text);
  const long total = static_cast<long>(lines.size());
  long first = 0;
  if (count == 0) {
    first = total;
  } else if (count > 0) {
    first = count >= total ? 0 : total - count;
  } else {
    first = std::min(total, -count);
  }
  std::string out;
  for (long i = first; i < total; ++i) out.append(lines[static_cast<size_t>(i)]).append("\n");
  if (!out.empty()) console::write_stdout(out);
}

}  // namespace

void server_status(const DaemonOps& ops) {
  py::object status = ops.get_status();
  if (!py_args::truth(status["running"])) {
    print_line("Server is not running");
    print_line("  Installed version: " + py_args::text(ops.get_installed_version()));
    print_line("  Start with: vt-anpr server start --daemon");
    return;
  }
  const std::string url = py_args::text(status["url"]);
  print_line("Server running (PID: " + py_args::text(status["pid"]) + ")");
  print_line("  URL: " + url);
  try {
    print_health_report(ops, url);
  } catch (...) {
    rethrow_if_interrupt();
  }
}

void server_logs(const DaemonOps& ops, py::handle args) {
  py::object folder = ops.get_config_dir();
  const std::string path = py_args::fspath(folder.attr("__truediv__")("logs").attr("__truediv__")("server.log"));
  if (!path_exists(path)) {
    print_line("No log file found");
    return;
  }
  if (py_args::truth(attr_or(args, "follow", py::bool_(false)))) {
    follow_log(path);
    return;
  }
  const std::string bytes = read_regular_file(path, kMaxLogBytes);
  check_utf8(bytes);
  print_last_lines(bytes, py::cast<long>(attr_or(args, "lines", py::int_(50))));
}

}  // namespace vt::cli
