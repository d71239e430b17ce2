/*
 * Builds the text of the two information commands and writes it to standard output. The model text
 * is put together in one string from fixed lines, a small region table and the version passed in,
 * so it can be produced without printing. Both commands read the version from the command-line
 * module when they run, so that module must already carry `__version__`.
 */
#include "cli/info_commands.hpp"

#include <pybind11/pybind11.h>

#include "cli/py_util.hpp"
#include "cli/version_text.hpp"
#include "common/console.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

const std::string kRule55 = std::string(55, '=');
const std::string kDash55 = std::string(55, '-');

struct RegionLine {
  const char* code;
  const char* description;
};

// The order here is the order in which the regions are printed.
constexpr RegionLine kRegions[] = {
    {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
    {"na", "North America (US, CA, MX)"},
    {"kr", "Korea"},
    {"cn", "China"},
    {"jp", "Japan"},
    {"univ", "Universal (default)"},
};

}  // namespace

std::string package_version() { return py_args::text(cli_module().attr("__version__")); }

std::string version_line() { return "Vantrel ANPR CLI v" + package_version(); }

std::string model_info_text(const std::string& version) {
  std::string out;
  // Every call closes its line, so a text that begins with "\n" leaves a blank line above it and
  // one that begins with "\n\n" leaves two.
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("\nVantrel ANPR v" + version + " \u2014 Model Info");
  line(kRule55);
  line("\n\u2605 V16 MODELS (Default, Recommended)");
  line(kDash55);
  line("\n  Detector (--detector-version v16):");
  for (const char* choice : {"320p_fp32", "640p_fp32 (default)"})
    line(std::string("    \u2022 ") + choice);
  line("\n  OCR (--ocr-version v16):");
  for (const char* choice : {"fp32 (default)", "int8"}) line(std::string("    \u2022 ") + choice);
  line("\n\n  V14 DETECTOR MODELS (--detector-version v14)");
  line(kDash55);
  line("  Sizes: pico, micro, small, medium, large");
  line("  Resolutions: 640p, 320p");
  line("  Precision: fp32, fp16");
  line("  Format: {size}_{resolution}_{precision}");
  line("  Example: --detector-model medium_640p_fp32");
  line("\n\n  V15 OCR MODELS (--ocr-version v15)");
  line(kDash55);
  line("  Sizes: pico, micro, small, medium, large");
  line("  Precision: fp32, int8");
  line("  Format: {size}_{precision}");
  line("  Example: --ocr-model small_fp32");
  line("\n\n  V14 OCR MODELS (--ocr-version v14)");
  line(kDash55);
  line("  Sizes: pico, micro, small, medium, large");
  line("  Precision: fp32");
  line("  Format: {size}_fp32");
  line("  Example: --ocr-model small_fp32");
  line("\n\nRegions (--region)");
  line(kDash55);
  for (const auto& region : kRegions) {
    std::string code = region.code;
    // Pads the code so that the descriptions line up: "na" gets six spaces and "univ" four, then
    // one more separates the columns. A code longer than 8 characters would be cut here.
    code.resize(8, ' ');
    line("    " + code + " " + region.description);
  }
  line("  Also accepts 2-letter codes (de, us, au) or names (germany, korea)");
  line("\n\nBackends (--backend)");
  line(kDash55);
  line("    cpu        Default, all platforms");
  line("    cuda       NVIDIA GPU (requires onnxruntime-gpu)");
  line("    directml   Windows GPU (requires onnxruntime-directml)");
  line("\n\nExamples");
  line(kDash55);
  line("  vt-anpr photo.jpg");
  line("  vt-anpr photo.jpg --region kr");
  line("  vt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32");
  line("  vt-anpr photo.jpg --backend cuda");
  line("  vt-anpr *.jpg --json results.json");
  return out;
}

// Written without print_line because the text already ends with a line end, and a second one would
// add a blank line.
void cmd_model_info(py::handle) { console::write_stdout(model_info_text(package_version())); }

void cmd_version(py::handle) { print_line(version_line()); }

}  // namespace vt::cli
