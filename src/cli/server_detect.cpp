/*
 * Sends images to a running server one at a time and prints what it found. Command-line entries
 * are expanded to paths first, then each accepted path makes its own request and its own printed
 * lines, so a failed request does not stop the rest, though an interrupt does. print_reply raises
 * on a malformed reply and relies on send_image to turn that into the image's error line. Region
 * and endpoint are settled once, before the first request.
 */
#include "cli/server_detect.hpp"

#include <glob.h>

#include "cli/py_util.hpp"
#include "cli/recognition.hpp"
#include "cli/server_client.hpp"
#include "cli/server_replies.hpp"
#include "common/errors.hpp"
#include "common/image_codec.hpp"
#include "common/number_text.hpp"
#include "common/os_files.hpp"
#include "common/py_args.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

// The last component of a path, as Python's Path.name gives it.
std::string image_name(const std::string& path) {
  std::string_view rest(path);
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  // "photos/car.jpg/" gives "car.jpg"; "/" alone keeps its slash in the loop above and gives an
  // empty name.
  const auto slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::vector<std::string> expand_inputs(py::handle images) {
  std::vector<std::string> paths;
  for (py::handle item : images) {
    const std::string entry = py_args::text(item);
    auto matches = expand_image_entry(entry);
    if (matches.empty()) {
      print_line("Warning: " + entry + " not found, skipping");
      continue;
    }
    // Order is kept and duplicates stay: an image matched by two entries is sent twice.
    paths.insert(paths.end(), matches.begin(), matches.end());
  }
  return paths;
}

// What went wrong with the request: no connection, or the server's error status and detail.
std::string request_failure(const ServerRequestError& e) {
  if (e.status() == 0) return "server not reachable (" + e.reason() + ")";
  const std::string detail = error_detail(e.body());
  return "HTTP " + std::to_string(e.status()) + ": " + (detail.empty() ? e.reason() : detail);
}

// "  white Toyota Corolla" when the plate has a make; empty otherwise.
std::string attribute_suffix(const json::Json& plate) {
  // The make is the gate: a plate with only a colour or a model gets no suffix.
  if (!member_truthy(plate, "mmc_make")) return "";
  std::string words;
  for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
    if (!member_truthy(plate, key)) continue;
    if (!words.empty()) words += ' ';
    words += py_str(plate[key]);
  }
  return "  " + words;
}

void print_reply(const std::string& name, const json::Json& reply) {
  const json::Json& answer = reply_object(reply);
  auto success = answer.find("success");
  // An absent success member counts as success; only a present, falsy one turns the reply into an
  // error line.
  if (success != answer.end() && !json::py_truthy(*success)) {
    print_line("  " + name + ": Error - " + member_text(answer, "error", "recognition failed"));
    return;
  }
  // Absent results print as no plates, but null or another non-list is raised as a type error.
  auto found = answer.find("results");
  const json::Json results = found == answer.end() ? json::Json::array() : *found;
  if (!results.is_array()) raise(ErrorKind::Type, "'results' is not a list");
  auto seconds = answer.find("processing_sec");
  // The closing bracket is part of this text and the opening one is in the lines below: 0.5 gives
  // "[0.50s]".
  const std::string time =
      fixed(seconds == answer.end() ? 0.0 : number_value(*seconds, "processing_sec"), 2) + "s]";
  if (results.empty()) {
    print_line("  " + name + ": (no plates)  [" + time);
    return;
  }
  print_line("  " + name + ": " + std::to_string(results.size()) + " plate(s)  [" + time);
  for (const auto& item : results) {
    const json::Json& plate = reply_object(item);
    auto confidence = plate.find("confidence");
    // Taken as a percentage already and not scaled: 97.0 shows as (97%).
    const double percent = confidence == plate.end() ? 0.0 : number_value(*confidence, "confidence");
    print_line("    " + member_text(plate, "plate_text", "?") + " (" + fixed(percent, 0) + "%)" + attribute_suffix(plate));
  }
}

void send_image(const std::string& address, const std::string& path, const std::string& region) {
  const std::string name = image_name(path);
  // Decided from the name alone, before the file is read or a request made.
  if (!is_image_suffix(path_suffix(std::filesystem::path(path)))) {
    print_line("Skipping " + name + ": unsupported format");
    return;
  }
  try {
    ServerCall call;
    call.url = address;
    call.method = "POST";
    call.files.push_back({"image", name, read_regular_file(path, image::kMaxImageFileBytes), "image/jpeg"});
    if (!region.empty()) {
      call.data = json::Json::object();
      call.data["region"] = region;
    }
    print_reply(name, server_api(call));
  } catch (const ServerRequestError& e) {
    print_line("  " + name + ": Error - " + request_failure(e));
  } catch (...) {
    // Has to precede the printing: an interrupt must leave the loop over the images, not be shown
    // as one image's error.
    rethrow_if_interrupt();
    print_line("  " + name + ": Error - " + describe(std::current_exception()));
  }
}

}  // namespace

std::vector<std::string> expand_image_entry(const std::string& entry) {
  std::vector<std::string> paths;
  glob_t found{};
  // Backslashes are ordinary characters, as in Python's patterns; unreadable folders are skipped.
  if (::glob(entry.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // A name with pattern characters may not match itself: car[1].jpg matches car1.jpg. When the
  // pattern finds nothing, an existing path of exactly that name is taken.
  if (paths.empty() && path_exists(entry)) paths.push_back(entry);
  return paths;
}

void cmd_server_detect(py::handle args) {
  const std::string base = server_base_url(args);
  const std::vector<std::string> paths = expand_inputs(attr_or(args, "images", py::list()));
  // Also reached when entries were given but none was found, after their warnings.
  if (paths.empty()) {
    print_line("No images provided.");
    print_line("Usage: vt-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
    return;
  }
  py::object region_value = attr_or(args, "region", py::none());
  const std::string region =
      region_value.is_none() || !py_args::truth(region_value) ? std::string() : py_args::text(region_value);
  const bool mmc = py_args::truth(attr_or(args, "mmc", py::bool_(false)));
  const std::string address = base + (mmc ? "/api/anpr/mmc" : "/api/anpr");
  for (const auto& path : paths) send_image(address, path, region);
  // The total counts expanded paths, including skipped and failed ones.
  if (paths.size() > 1) {
    print_line("");
    print_line("Total: " + std::to_string(paths.size()) + " images processed");
  }
}

}  // namespace vt::cli
