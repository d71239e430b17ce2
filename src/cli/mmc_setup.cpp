/*
 * Prepares on-device vehicle attributes in stages: the hub client, the provisioning module, the
 * model files, then the `llama-server` program. A failure in the first three prints its reason and
 * ends the command early, while a missing server program only changes the closing message. The
 * helpers turn ordinary exceptions into printed lines and a false or empty result, but let
 * interruptions through. The Python functions are looked up once and handed on in one struct.
 */
#include "cli/command_tree.hpp"
#include "cli/gpu_commands.hpp"
#include "cli/mmc_commands.hpp"
#include "cli/py_util.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

constexpr const char* kLocalModule = "vantrel_anpr.vantrel_anpr_mmc_local";
constexpr const char* kReleasePage = "https://github.com/ggml-org/llama.cpp/releases";

// Holds references to the Python module's functions, so it must be used and destroyed with the
// interpreter lock held.
struct Provisioning {
  py::object ensure_models;
  py::object find_server_bin;
  py::object download_server_bin;
  py::object server_bin_runs;
};

// The hub download client: present, or installed now. False when the installer failed.
bool hub_client_ready() {
  try {
    py::module_::import("huggingface_hub");
    print_line("\n\U0001f4e6 huggingface_hub already installed.");
    return true;
  } catch (...) {
    // Comes first in each catch-all here, since otherwise Ctrl-C would be taken for an ordinary
    // failure and the command would carry on.
    rethrow_if_interrupt();
  }
  print_line("\n\U0001f527 Installing huggingface_hub (for model download)...");
  // Reached for any failure of the import, not just a package that is absent. The installer's
  // result decides, and the import is not tried again here.
  if (pip_run({"install", "huggingface_hub"})) return true;
  print_line("\n\u2717 Failed to install huggingface_hub.");
  print_line("   Manual retry: pip install huggingface_hub");
  return false;
}

std::optional<Provisioning> load_provisioning() {
  try {
    py::module_ local = py::module_::import(kLocalModule);
    // All four names are looked up at once, so a module that lacks one is reported before the
    // model download starts.
    return Provisioning{local.attr("ensure_models"), local.attr("find_server_bin"), local.attr("download_server_bin"),
                        local.attr("_server_bin_runs")};
  } catch (...) {
    rethrow_if_interrupt();
    print_line("\n\u2717 Local MMC module unavailable: " + describe(std::current_exception()));
    return std::nullopt;
  }
}

// Report-only: a usable program found where the lookup looks (or at --server-bin).
bool report_server_bin(const Provisioning& local, py::handle server_bin) {
  const py::object path = local.find_server_bin(server_bin);
  // The bare name "llama-server" counts as not found. It is tested first, so the run check is made
  // only for some other path.
  const bool usable = py_args::text(path) != "llama-server" && py_args::truth(local.server_bin_runs(path));
  print_line(usable ? "   \u2713 Found: " + py_args::text(path) : "   \u2717 not installed (skipped by --skip-llama)");
  return usable;
}

bool install_server_bin(const Provisioning& local, const py::object& variant, const py::object& tag) {
  try {
    // The reads of the result stay inside the try as well: a reply without "variant" or "path"
    // ends in the manual instructions, not in an exception to the caller.
    py::object info = local.download_server_bin(py::arg("variant") = variant, py::arg("tag") = tag);
    print_line("   \u2713 llama-server ready (" + py_args::text(info["variant"]) + "): " + py_args::text(info["path"]));
    py::object note = info.attr("get")("note");
    if (!note.is_none() && py_args::truth(note)) print_line("     note: " + py_args::text(note));
    return true;
  } catch (...) {
    rethrow_if_interrupt();
    print_line("   \u2717 auto-install failed: " + describe(std::current_exception()));
    print_line("\n   Manual install:");
    print_line(std::string("     \u2022 prebuilt: ") + kReleasePage);
    print_line("     \u2022 or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j");
    print_line("     Then:  export VANTREL_LLAMA_SERVER=/path/to/llama-server");
    return false;
  }
}

}  // namespace

void cmd_mmc_setup(py::handle args) {
  print_line("\nVantrel ANPR \u2014 Local MMC Setup (on-device VLM)");
  print_line(std::string(50, '='));
  const py::object hf_endpoint = attr_or(args, "hf_endpoint", py::none());
  const bool no_download = py_args::truth(attr_or(args, "no_download", py::bool_(false)));

  // Comes before the provisioning module and the model download, which is what the hub client is
  // installed for.
  if (!hub_client_ready()) return;
  const auto local = load_provisioning();
  if (!local) return;

  print_line("\n\u2b07\ufe0f  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.vantrel/models/vlm)...");
  py::object paths;
  try {
    // The flag is inverted on the way: `--no-download` arrives as allow_download=False, and a
    // failure that follows is reported like any other.
    paths = local->ensure_models(py::arg("hf_endpoint") = hf_endpoint, py::arg("allow_download") = !no_download);
  } catch (...) {
    rethrow_if_interrupt();
    print_line("\n\u2717 Model download failed: " + describe(std::current_exception()));
    print_line("   Retry later or set --hf-endpoint " + std::string(kHubMirrorAddress));
    return;
  }
  print_line("   \u2713 LLM    : " + py_args::text(paths["llm"]));
  print_line("   \u2713 mmproj : " + py_args::text(paths["mmproj"]));

  print_line("\n\U0001f50e Setting up llama.cpp `llama-server` binary...");
  py::object variant = attr_or(args, "llama_variant", py::none());
  // An empty string is treated like an option that was not given.
  if (variant.is_none() || !py_args::truth(variant)) variant = py::str("auto");
  const py::object tag = attr_or(args, "llama_tag", py::none());
  // Just one branch runs: with `--skip-llama` nothing is installed and `server_bin` is looked at,
  // otherwise `server_bin` is not consulted.
  const bool usable = py_args::truth(attr_or(args, "skip_llama", py::bool_(false)))
                          ? report_server_bin(*local, attr_or(args, "server_bin", py::none()))
                          : install_server_bin(*local, variant, tag);

  // The model files are in place in both cases, so the two messages differ only about the server
  // program.
  print_line(usable ? "\n\u2705 Local MMC ready. Switch backend with:"
                    : "\n\u26a0\ufe0f  Model is ready but llama-server is not \u2014 install it (above), then:");
  print_line("   vt-anpr mmc-backend local");
  print_line("\n   To remove later: vt-anpr mmc-uninstall [--all]");
}

}  // namespace vt::cli
