/*
 * Switches this interpreter's environment to the ONNX Runtime package of a chosen backend.
 * cmd_gpu_setup checks support, records the installed runtimes, installs the wanted one and tests
 * its import in a new process; only then does it remove the others. That removal damages the
 * package folder they share, so the wanted package is reinstalled and tested again. A failed test
 * leads to roll_back, which works from the versions recorded before the first change.
 * verify_provider closes both the completed path and the one where nothing had to change.
 */
#include <algorithm>
#include <map>
#include <optional>

#include "cli/gpu_commands.hpp"
#include "cli/gpu_probes.hpp"
#include "cli/py_util.hpp"
#include "common/child_process.hpp"
#include "common/py_args.hpp"
#include "common/py_installer.hpp"
#include "common/py_text.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

struct Target {
  const char* word;
  const char* distribution;
  const char* provider;
  const char* backend;  // the `--backend` word of the closing hints
};

// The words cuda and gpu mean the same target, so their rows must stay alike. gpu_target_supported
// and verify_provider also test for both words by hand, so a further synonym has to be added there
// too.
constexpr Target kTargets[] = {
    {"cuda", "onnxruntime-gpu", "CUDAExecutionProvider", "cuda"},
    {"gpu", "onnxruntime-gpu", "CUDAExecutionProvider", "cuda"},
    {"directml", "onnxruntime-directml", "DmlExecutionProvider", "directml"},
    {"cpu", "onnxruntime", "CPUExecutionProvider", "cpu"},
};

// The runtime distributions this command installs and removes, in their order.
constexpr const char* kManaged[] = {"onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"};

// Returns a pointer into the static table, or null for an unknown word; callers then fall back to
// the CPU package and provider.
const Target* find_target(const std::string& word) {
  for (const auto& target : kTargets)
    if (word == target.word) return &target;
  return nullptr;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Installed distributions whose lower-cased name begins with "onnxruntime": name -> version.
std::map<std::string, std::string> installed_runtimes() {
  std::map<std::string, std::string> runtimes;
  for (const auto& dist : installer::distributions()) {
    const std::string name = py_args::text(py::str(dist.name).attr("lower")());
    // The prefix test also accepts packages such as onnxruntime-extensions. They appear in the
    // printed list, but only the names in kManaged are ever treated as conflicts.
    if (name.rfind("onnxruntime", 0) == 0) runtimes[name] = dist.version;
  }
  return runtimes;
}

// The first `count` characters of UTF-8 text.
std::string first_characters(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    // Steps over one lead byte and then its continuation bytes, which have the form 10xxxxxx, so
    // the cut does not split a character. For "é1" and a count of 1, i ends at 2 and both bytes of
    // é are kept.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

struct Verification {
  bool imports = false;
  std::string version;  // what the fresh interpreter printed
  std::string error;    // its standard error when the import failed
};

// Imports the runtime in a fresh interpreter: the files on disk now, not what this process loaded.
Verification verify_in_fresh_interpreter() {
  auto run = proc::run_capture(
      {installer::python_executable(), "-c", "import onnxruntime; print(onnxruntime.__version__)"}, std::nullopt);
  // The status covers both the import and the reading of __version__, so a runtime that loads but
  // lacks a version also fails here.
  if (run.exit_code != 0) return {false, "", py_strip(utf8_replace(run.err))};
  return {true, py_strip(utf8_replace(run.out)), ""};
}

bool verified(const Verification& check) {
  if (check.imports) {
    print_line("  \u2713 onnxruntime " + check.version + " imports OK");
    return true;
  }
  print_line("  \u2717 onnxruntime import failed after install:");
  print_line("    " + first_characters(check.error, 200));
  return false;
}

// Removes the distribution that does not work and puts back the runtimes installed before, at
// their versions. The runtimes share one package folder, so each goes back whole.
void roll_back(const std::string& distribution, const std::vector<std::string>& previous) {
  print_line("   Rolling back: removing " + distribution +
             (previous.empty() ? std::string() : " and restoring " + join(previous, ", ")) + "...");
  bool restored = pip_run({"uninstall", distribution, "-y"});
  // pip_run stands to the left of && so that it runs for each saved package even after an earlier
  // failure. With the operands swapped, the first failure would skip the remaining restores. One
  // failure is enough to leave restored false.
  for (const auto& pair : previous) restored = pip_run({"install", "--force-reinstall", "--no-deps", pair}) && restored;
  if (restored) {
    print_line("   \u2713 Rolled back: " + (previous.empty() ? std::string("no ONNX Runtime installed, as before")
                                                            : join(previous, ", ") + " installed, as before"));
  } else {
    print_line("   \u2717 Rollback incomplete; check with: vt-anpr gpu-info");
  }
  print_line("\n\u2717 Setup failed: " + distribution + " does not import.");
}

void remove_conflicts(const std::vector<std::string>& conflicts, const std::string& distribution) {
  print_line("\n  Step 3: Removing conflicting packages...");
  for (const auto& name : conflicts) {
    print_line("  Uninstalling " + name + "...");
    // A failed uninstall only prints advice, and the loop goes on with the next package, because
    // the wanted runtime has already passed its import test.
    if (pip_run({"uninstall", name, "-y"})) continue;
    print_line("  \u26a0\ufe0f  Could not uninstall " + name + " \u2014 but " + distribution + " is installed and works.");
    print_line("     You may see provider conflicts. Run manually: pip uninstall " + name + " -y");
  }
}

}  // namespace

std::pair<bool, std::string> gpu_target_supported(const std::string& target) {
  const std::string system = os_name();
  const std::string machine = machine_name();
  if (target == "cuda" || target == "gpu") {
    if (system == "Darwin")
      return {false,
              "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU inference. "
              "Run: vt-anpr gpu-setup cpu"};
    // machine_name returns lower case, so these two spellings are enough. Other Linux
    // architectures are not turned away here.
    if (system == "Linux" && (machine == "aarch64" || machine == "arm64"))
      return {false,
              "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
              "Run: vt-anpr gpu-setup cpu"};
    return {true, ""};
  }
  if (target == "directml" && system != "Windows")
    return {false, "onnxruntime-directml is Windows-only (detected: " + system + "). Run: vt-anpr gpu-setup cpu or cuda."};
  // Unknown words also end here and count as supported; cmd_gpu_setup then installs the plain
  // onnxruntime package for them.
  return {true, ""};
}

bool pip_run(const std::vector<std::string>& args) {
  const auto argv = installer::command(args);
  print_line("  \u2192 " + join(argv, " "));
  auto run = proc::run_capture(argv, std::nullopt);
  if (run.exit_code == 0) return true;
  std::string text = py_strip(utf8_replace(run.err));
  // Falls back to standard output when standard error is blank after stripping, so the failure
  // line still carries what the installer said.
  if (text.empty()) text = py_strip(utf8_replace(run.out));
  print_line("  \u2717 Failed: " + text);
  return false;
}

void verify_provider(const std::string& target) {
  print_line("\n\U0001f50d Verifying...");
  py::module_ runtime;
  try {
    // A plain import would return the module this process has already loaded, so reload runs the
    // package's code again from the files now on disk. reinterpret_borrow takes its own reference,
    // which keeps the module alive after the temporary result of reload is gone.
    runtime = py::reinterpret_borrow<py::module_>(
        py::module_::import("importlib").attr("reload")(import_runtime()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    print_line("\u2717 Cannot import onnxruntime after install");
    return;
  }
  const auto providers = available_providers(runtime);
  const Target* known = find_target(target);
  // The fallback matches the CPU package that cmd_gpu_setup picks for an unknown word.
  const std::string expected = known ? known->provider : "CPUExecutionProvider";
  const bool cuda = target == "cuda" || target == "gpu";
  if (has_provider(providers, expected)) {
    print_line("\u2705 " + expected + " is available!");
    print_line("   Providers: " + join(providers, ", "));
    if (cuda) {
      auto version = cuda_runtime_version();
      print_line("   GPU ready" + (version ? " (CUDA " + *version + ")" : std::string()));
    }
  } else {
    print_line("\u26a0\ufe0f  " + expected + " not found in providers: " + join(providers, ", "));
    if (cuda) {
      for (const char* line : {"   Possible causes:", "   \u2022 CUDA toolkit not installed (need CUDA 12.x)",
                               "   \u2022 cuDNN not installed", "   \u2022 CUDA libs not in LD_LIBRARY_PATH",
                               "   Check: nvidia-smi"})
        print_line(line);
    }
  }
  // The word gpu becomes cuda here, while an unknown word is printed as it was typed.
  const std::string backend = known ? known->backend : target;
  print_line("\n\u2705 Done. Use --backend " + backend + " to enable:");
  print_line("   vt-anpr photo.jpg --backend " + backend);
  print_line("   vt-anpr server start  (set backend in server_config.yaml)");
}

void cmd_gpu_setup(py::handle args) {
  const std::string target = py_args::text(attr_or(args, "gpu_target", py::str("cuda")));
  print_line("\nVantrel ANPR \u2014 GPU Setup (" + target + ")");
  print_line(std::string(50, '='));
  // Decided before any installer call, so an unsupported target leaves the environment as it was.
  auto [supported, reason] = gpu_target_supported(target);
  if (!supported) {
    print_line("\n\u2717 " + reason);
    return;
  }
  const std::string conflict = detect_ort_conflict();
  if (!conflict.empty()) print_line("\n\u26a0\ufe0f  " + conflict);

  // This snapshot must be taken before the first installer call: the conflicts, the versions for a
  // rollback and the choice between install and reinstall all come from it.
  const auto installed = installed_runtimes();
  if (!installed.empty()) {
    print_line("\n\U0001f4e6 Currently installed:");
    for (const auto& [name, version] : installed) print_line("   " + name + " " + version);
  }
  const Target* known = find_target(target);
  const std::string distribution = known ? known->distribution : "onnxruntime";
  std::vector<std::string> conflicts;
  std::vector<std::string> previous;  // name==version of the managed runtimes before the change
  // With target cuda and both onnxruntime and onnxruntime-gpu installed, previous receives both as
  // name==version, while conflicts receives only onnxruntime. The wanted package belongs in
  // previous too, since a rollback has to restore its old version as well.
  for (const char* name : kManaged) {
    auto found = installed.find(name);
    if (found == installed.end()) continue;
    previous.push_back(std::string(name) + "==" + found->second);
    if (distribution != name) conflicts.emplace_back(name);
  }
  auto present = installed.find(distribution);
  // Both conditions are needed: a wanted package that sits beside another runtime still has to go
  // through the removal steps.
  if (conflicts.empty() && present != installed.end()) {
    print_line("\n\u2705 " + distribution + " " + present->second + " already installed, no conflicts.");
    verify_provider(target);
    return;
  }

  print_line("\n\U0001f527 Setting up " + target + " backend...");
  print_line("   (atomic: install new \u2192 verify \u2192 remove old; rollback on failure)");
  // Past the early return, the wanted package can be present only together with a conflict. A
  // plain install would then find it satisfied and leave the shared files alone, hence the forced
  // reinstall.
  const bool reinstall = present != installed.end();
  print_line("\n  Step 1: " + std::string(reinstall ? "Reinstalling" : "Installing") + " " + distribution + "...");
  const bool installed_ok = reinstall ? pip_run({"install", "--force-reinstall", distribution})
                                      : pip_run({"install", distribution});
  if (!installed_ok) {
    print_line("\n\u2717 Failed to install " + distribution + ".");
    print_line("   Environment UNCHANGED \u2014 your previous setup still works.");
    print_line("   Manual retry: pip install " + distribution);
    return;
  }
  print_line("\n  Step 2: Verifying " + distribution + " import...");
  // Nothing has been uninstalled yet, but the new package has already written into the shared
  // folder, so a rollback must also put the earlier runtimes back.
  if (!verified(verify_in_fresh_interpreter())) {
    roll_back(distribution, previous);
    return;
  }
  if (!conflicts.empty()) {
    remove_conflicts(conflicts, distribution);
    // Removing a runtime deletes the onnxruntime package folder that they all share.
    print_line("\n  Step 4: Restoring " + distribution + " files shared with the removed packages...");
    // The result is not tested here, because the import check that follows decides. Dependencies
    // are left out, as step 1 has already dealt with them.
    pip_run({"install", "--force-reinstall", "--no-deps", distribution});
    if (!verified(verify_in_fresh_interpreter())) {
      // The old runtimes may be gone by now, so restoring them relies on the versions saved in
      // previous.
      roll_back(distribution, previous);
      return;
    }
  }
  verify_provider(target);
}

}  // namespace vt::cli
