/*
 * Removes the on-device server program, the model files or both, after listing them with their
 * sizes and asking. The flags first become a list of targets, and those that exist are measured
 * and shown. If none exists, or the answer is no, the command ends before any removal. The
 * deletion itself is done by functions of the Python module, whose reports are turned into one
 * outcome line per target. A target that could not be fully removed makes the process exit with
 * status 1.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/mmc_commands.hpp"
#include "cli/py_util.hpp"
#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

// Pairs a folder with the operation that clears it. `remove` takes no argument, so `folder` serves
// for checks and messages and must name the place that operation works on.
struct Removal {
  const char* label;      // in the lists
  const char* reported;   // in the outcome lines
  std::string folder;
  py::object remove;      // the module's removal operation
};

struct Local {
  py::object remove_server_bin;
  py::object remove_models;
  py::object removal_size;  // the bytes a removal frees, a link counted as itself
  std::string bin_dir;
  std::string model_dir;
};

// Every name is fetched here, so an incomplete module ends the command before anything is listed
// or deleted.
std::optional<Local> load_local() {
  try {
    py::module_ local = py::module_::import("vantrel_anpr.vantrel_anpr_mmc_local");
    return Local{local.attr("remove_server_bin"), local.attr("remove_models"), local.attr("_removal_size"),
                 py_args::text(local.attr("_BIN_DIR")), py_args::text(local.attr("_MODEL_DIR"))};
  } catch (...) {
    rethrow_if_interrupt();
    print_line("\n\u2717 Local MMC module unavailable: " + describe(std::current_exception()));
    return std::nullopt;
  }
}

bool flag(py::handle args, const char* name) { return py_args::truth(attr_or(args, name, py::bool_(false))); }

// Anything at the path counts, a dangling link included.
bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, whereas status would follow it and report a dangling
  // link as absent. The error code keeps a failed lookup from throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The text of the link at `path`, when there is one: the removal takes the link, not what it leads to.
std::optional<std::string> link_text(const std::string& path) {
  std::error_code ec;
  // Fails for an ordinary folder or a missing path too, so an empty result means "not a readable
  // link" and is no error.
  auto text = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return text.string();
}

// The answer to the prompt: true only for "y" or "yes"; the end of input and Ctrl-C say no.
bool confirmed() {
  try {
    py::object answer = py::module_::import("builtins").attr("input")("\nProceed? [y/N] ");
    // Spaces and case do not matter, so " YES " is accepted, while an empty answer is a no.
    const std::string word = py_args::text(answer.attr("strip")().attr("lower")());
    return word == "y" || word == "yes";
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt)) return false;
    throw;
  }
}

}  // namespace

std::string format_size(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  for (const char* unit : {"KB", "MB", "GB"}) {
    value /= 1024;
    if (value < 1024 || std::string(unit) == "GB") return fixed(value, 1) + " " + unit;
  }
  return "";
}

void cmd_mmc_uninstall(py::handle args) {
  print_line("\nVantrel ANPR \u2014 Local MMC Uninstall");
  print_line(std::string(50, '='));
  const auto local = load_local();
  if (!local) return;

  // Takes precedence over `--all`: with both flags the model goes and the server program stays.
  // With neither flag only the server program is a target.
  const bool models_only = flag(args, "models_only");
  const bool remove_server = !models_only;
  const bool remove_model = flag(args, "all") || models_only;
  std::vector<Removal> targets;
  if (remove_server) targets.push_back({"llama-server binary", "llama-server binary", local->bin_dir, local->remove_server_bin});
  if (remove_model) targets.push_back({"on-device VLM model", "VLM model", local->model_dir, local->remove_models});

  // Holds pointers into `targets`, so nothing may be added to that vector from here on, or they
  // could dangle.
  std::vector<const Removal*> present;
  for (const auto& target : targets)
    if (exists(target.folder)) present.push_back(&target);
  if (present.empty()) {
    print_line("\nNothing to remove \u2014 targets do not exist:");
    for (const auto& target : targets) print_line(std::string("   \u2022 ") + target.label + ": " + target.folder);
    if (remove_server && !remove_model)
      print_line("\n(Use --all to also remove the downloaded model, or --models-only to remove just the model.)");
    return;
  }

  print_line("\nWill remove:");
  std::int64_t total = 0;
  for (const Removal* target : present) {
    // Measured before the question is asked, so the user decides with the sizes in view.
    const auto size = py::cast<std::int64_t>(local->removal_size(target->folder));
    total += size;
    if (const auto link = link_text(target->folder))
      print_line(std::string("   \u2022 ") + target->label + ": " + target->folder + " \u2192 " + *link +
                 "  (a link, " + format_size(size) + ": only the link is removed; the files there stay)");
    else
      print_line(std::string("   \u2022 ") + target->label + ": " + target->folder + "  (" + format_size(size) + ")");
  }
  print_line("   Total to free: " + format_size(total));
  // With `--yes` the prompt is never shown, which lets the command run without a terminal.
  if (!flag(args, "yes") && !confirmed()) {
    print_line("Aborted. Nothing was removed.");
    return;
  }

  print_line("");
  bool all_removed = true;
  // Goes over all chosen targets, not just those present, so an absent one still has its removal
  // called and gets an outcome line.
  for (const auto& target : targets) {
    // Has to be read before the removal, because afterwards the link is gone and its text could
    // not be shown.
    const auto link = link_text(target.folder);
    py::object report = target.remove();
    const auto freed = py::cast<std::int64_t>(report["freed_bytes"]);
    py::object error = report.attr("get")("error");
    if (py_args::truth(report["removed"]) && link) {
      print_line(std::string("   \u2713 Removed ") + target.reported + " link (the files at " + *link + " stay)");
    } else if (py_args::truth(report["removed"])) {
      print_line(std::string("   \u2713 Removed ") + target.reported + " (" + format_size(freed) + " freed)");
    } else if (!error.is_none()) {
      // The folder stayed: say what is left of it and the error that kept it.
      all_removed = false;
      // Some bytes freed together with an error means the removal stopped part way, so the two
      // cases are worded differently.
      const std::string outcome = freed > 0 ? "partly removed (" + format_size(freed) + " freed)" : "not removed";
      print_line(std::string("   \u2717 ") + target.reported + ": " + outcome + " \u2014 " + py_args::text(error));
      const auto left = py::cast<std::int64_t>(local->removal_size(target.folder));
      print_line("     Still there: " + target.folder + "  (" + format_size(left) + ")");
    } else {
      print_line(std::string("   \u2022 ") + target.reported + ": nothing to remove");
    }
  }
  if (!all_removed) {
    print_line("\n\u2717 Not everything was removed.");
    // Raises SystemExit, so the closing lines below are printed only when no target reported an
    // error.
    exit_process(1);
  }
  print_line("\n\u2705 Done.");
  if (!remove_model) print_line("   (Model kept in ~/.vantrel/models/vlm \u2014 use --all to remove it too.)");
  print_line("   Python deps (e.g. huggingface_hub) were left intact.");
  print_line("   Reinstall anytime with: vt-anpr mmc-setup");
}

}  // namespace vt::cli
