/*
 * Asks a running server for its state over HTTP and prints the JSON replies as labelled lines.
 * Each command works out the base URL first, outside any handler here, so a failure there reaches
 * the caller. The health, MMC and region views then run under guarded_report, which turns a
 * failure into one printed line, while a region change catches its own failures. Replies pass
 * through reply_object before their members are read.
 */
#include "cli/server_queries.hpp"

#include <string>

#include "cli/py_util.hpp"
#include "cli/server_client.hpp"
#include "cli/server_replies.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

// Only the URL is set; everything else keeps the defaults of ServerCall.
json::Json get_json(const std::string& url) {
  ServerCall call;
  call.url = url;
  return server_api(call);
}

// The text of the failure being handled, as str() of it would read.
std::string current_failure_text() { return describe(std::current_exception()); }

// Call this only from inside a catch block: the text comes from std::current_exception, which is
// null elsewhere.
void print_unreachable(const std::string& base) {
  print_line("Error: Could not reach server at " + base + " (" + current_failure_text() + ")");
}

// Runs `report`; a failure (interruptions aside) ends it with the "Could not reach" line.
template <typename Report>
void guarded_report(const std::string& base, Report report) {
  // Lines printed before the failure stay on the screen, and the command then returns normally. A
  // reply that is no JSON object ends up here just as a failed request does.
  try {
    report();
  } catch (...) {
    rethrow_if_interrupt();
    print_unreachable(base);
  }
}

void print_health(const std::string& base) {
  // The reply needs a name of its own, since reply_object returns a reference into it.
  const json::Json reply = get_json(base + "/api/health?detailed=true");
  const json::Json& health = reply_object(reply);
  print_line("Status:    " + member_text(health, "status", "?"));
  print_line("Version:   " + member_text(health, "version", "?"));
  print_line("SDK:       " + member_text(health, "sdk_version", "?"));
  print_line("Detector:  " + member_text(health, "detector_version", "?"));
  print_line("OCR:       " + member_text(health, "ocr_version", "?"));
  print_line("Region:    " + member_text(health, "region", "?"));
  print_line("Threads:   " + member_text(health, "threads", "?"));
  print_line("Requests:  " + member_text(health, "requests_served", "0"));
  print_line("Errors:    " + member_text(health, "errors", "0"));
  // Looked up by hand because the value is formatted as a duration: 420 prints as "7m", a missing
  // member as "0s", and a value that is no number raises and ends the report here.
  auto uptime = health.find("uptime");
  print_line("Uptime:    " + (uptime == health.end() ? std::string("0s") : uptime_text(*uptime)));
  // This test also guards the lookup below, as operator[] on a const object requires the key to
  // exist.
  if (member_truthy(health, "health_check")) {
    const json::Json& check = reply_object(health["health_check"]);
    print_line(std::string("Healthy:   ") + (member_truthy(check, "healthy") ? "Yes" : "No"));
    const std::string memory = memory_text(check);
    if (!memory.empty()) print_line("Memory:    " + memory);
  }
  print_line(std::string("MMC:       ") + (member_truthy(health, "mmc_available") ? "Available" : "Unavailable"));
}

void print_mmc(const std::string& base) {
  const json::Json reply = get_json(base + "/api/mmc/status");
  const json::Json& status = reply_object(reply);
  const bool available = member_truthy(status, "available");
  print_line(std::string("MMC:       ") + (available ? "Available" : "Unavailable"));
  // All three figures are printed as the server sent them; the remainder is not computed here.
  print_line("Usage:     " + member_text(status, "mmc_calls_today", "0") + "/" +
             member_text(status, "mmc_daily_limit", "0") + " today (" + member_text(status, "mmc_remaining", "0") +
             " remaining)");
  print_line(available ? "Detect:    vt-anpr server detect car.jpg --mmc"
                       : "Note:      MMC requires internet. Restart server when online.");
}

void change_region(const std::string& base, const std::string& word) {
  try {
    ServerCall call;
    call.url = base + "/api/region";
    call.method = "PUT";
    call.data = json::Json::object();
    call.data["region"] = word;
    const json::Json reply = server_api(call);
    const json::Json& change = reply_object(reply);
    // Without a true "success" the whole reply is printed, so whatever reason the server gave is
    // shown.
    if (member_truthy(change, "success")) {
      print_line("Region changed: " + member_text(change, "previous_region", "?") + " \u2192 " +
                 member_text(change, "current_region", "?"));
    } else {
      print_line("Failed: " + py_str(change));
    }
  } catch (...) {
    // Must come before the printing, so that an interruption leaves the command instead of being
    // shown as an error.
    rethrow_if_interrupt();
    print_line("Error: " + current_failure_text());
  }
}

// "Available: " with the server's region words; a fixed list when they cannot be had.
void print_available_regions(const std::string& base) {
  std::string line;
  try {
    const json::Json reply = get_json(base + "/api/regions");
    const json::Json& regions = reply_object(reply);
    auto groups = regions.find("internal_groups");
    // These early returns print no line at all: a server that answers without groups differs from
    // one that cannot be asked, which gets the fixed list.
    if (groups == regions.end() || groups->is_null()) return;
    if (!groups->is_array()) raise(ErrorKind::Type, "internal_groups is not a list");
    if (groups->empty()) return;
    for (const auto& word : *groups) {
      if (!word.is_string()) raise(ErrorKind::Type, "internal_groups holds a value that is no text");
      // The separator goes before each word but the first: "na" and "korea" become "Available: na,
      // korea, + 80 country codes".
      if (!line.empty()) line += ", ";
      line += word.get<std::string>();
    }
    line = "Available: " + line + ", + 80 country codes";
  } catch (...) {
    rethrow_if_interrupt();
    // Assigns rather than appends, which discards words gathered before a bad element raised.
    line = "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes";
  }
  print_line(line);
}

void view_region(const std::string& base) {
  guarded_report(base, [&] {
    const json::Json reply = get_json(base + "/api/region");
    const json::Json& region = reply_object(reply);
    print_line("Region:    " + member_text(region, "default_region", "?"));
    auto active = region.find("active_region");
    auto current = region.find("default_region");
    // Shown only when it adds something: an active region equal to the default is left out, and
    // one without any default to compare is printed. The end check must precede the dereference of
    // current.
    if (active != region.end() && json::py_truthy(*active) && (current == region.end() || *active != *current))
      print_line("Active:    " + py_str(*active));
    // Handles its own failures, so a missing list does not add the "Could not reach" line to a
    // region already printed.
    print_available_regions(base);
  });
}

}  // namespace

void cmd_server_health(py::handle args) {
  const std::string base = server_base_url(args);
  guarded_report(base, [&] { print_health(base); });
}

void cmd_server_mmc(py::handle args) {
  const std::string base = server_base_url(args);
  guarded_report(base, [&] { print_mmc(base); });
}

void cmd_server_region(py::handle args) {
  const std::string base = server_base_url(args);
  py::object name = attr_or(args, "name", py::none());
  // An absent, None or empty name means view, so an empty word is never sent as a change.
  if (!name.is_none() && py_args::truth(name)) {
    change_region(base, py_args::text(name));
  } else {
    view_region(base);
  }
}

}  // namespace vt::cli
