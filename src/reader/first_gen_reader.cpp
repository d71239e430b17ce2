/*
 * Construction is one pass: fetch four paths from the model store, read each file into memory,
 * hand the contents to the given engine class and keep the resulting object. predict() forwards
 * the image to whichever object is held at that moment, so set_inference() affects later calls.
 * Errors from the store keep their type unless they are value errors, while failures in reading,
 * building or predicting are replaced by short value errors once interrupts have been let through.
 */
#include "reader/first_gen_reader.hpp"

#include <chrono>

#include <pybind11/pybind11.h>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/py_call.hpp"
#include "common/number_text.hpp"
#include "reader/file_bytes.hpp"
#include "reader/first_gen_lines.hpp"

namespace py = pybind11;

namespace vt::reader {

struct FirstGenReader::State {
  py::object inference = py::none();
};

namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown here to learn its type. A
// Python ValueError, subclasses included, and the library's own Value error both count.
bool is_value_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.matches(PyExc_ValueError);
  } catch (const vt::Error& e) {
    return e.kind() == ErrorKind::Value;
  } catch (...) {
    return false;
  }
}

// The store's four entries; a store refusal or a result of another length is "Model access
// denied". An entry that is no path fails later, when the file is read.
std::vector<py::object> fetch_paths(const std::string& version) {
  try {
    py::object result =
        py::module_::import("vantrel_anpr.vantrel_anpr_p").attr("download_anpr_ocr_model")(py::str(version));
    std::vector<py::object> items;
    for (auto item : py::iter(result)) items.push_back(py::reinterpret_borrow<py::object>(item));
    // This raise lands in the handler below, which replaces its text.
    if (items.size() != 4) vt::raise(ErrorKind::Value, "the store gave no four paths");
    return items;
  } catch (...) {
    if (is_value_error(std::current_exception())) vt::raise(ErrorKind::Value, "Model access denied");
    // Other errors, such as a failed import, keep their own type.
    throw;
  }
}

}  // namespace

FirstGenReader::FirstGenReader(const py::object& version_arg, const py::object& engine_class)
    : state_(std::make_unique<State>()) {
  const std::string version = version_arg.is_none() ? std::string() : version_arg.cast<std::string>();
  const int verbose = env::verbosity();
  if (verbose >= 1) {
    print_ocr_line("Initializing Vantrel ANPR OCR");
    print_ocr_line("Model: " + version);
    print_ocr_line("Downloading OCR models...");
  }
  auto start = std::chrono::steady_clock::now();
  const auto paths = fetch_paths(version);
  if (verbose >= 1) print_ocr_line("Models downloaded in " + seconds_text(start) + " seconds");

  try {
    // Store order: configuration, decoder, encoder, feature-extractor configuration.
    std::vector<py::object> contents;
    for (const auto& path : paths) contents.push_back(read_file_bytes(vt::py_args::fspath(path)));
    if (verbose >= 1) print_ocr_line("Initializing OCR inference engine...");
    // The clock restarts here so that the engine time excludes the download and the file reads.
    start = std::chrono::steady_clock::now();
    // The engine takes the encoder before the decoder, the reverse of the store's order, hence
    // index 2 ahead of index 1.
    state_->inference = engine_class(contents[0], contents[3], contents[2], contents[1], verbose);
  } catch (...) {
    vt::rethrow_if_interrupt();
    vt::raise(ErrorKind::Value, "Model initialization failed");
  }
  if (verbose >= 1) {
    print_ocr_line("Engine initialized in " + seconds_text(start) + " seconds");
    print_ocr_line("Model ready for inference");
  }
}

// Defined here because unique_ptr needs the complete State type to delete it.
FirstGenReader::~FirstGenReader() = default;

py::object FirstGenReader::predict(const py::object& image) const {
  if (image.is_none()) vt::raise(ErrorKind::Value, "Invalid input");
  // This counted reference keeps the engine alive during the call even if set_inference() replaces
  // it meanwhile.
  py::object engine = state_->inference;
  if (engine.is_none()) vt::raise(ErrorKind::Value, "Operation failed");
  try {
    return call_python(engine.attr("predict"), image);
  } catch (...) {
    vt::rethrow_if_interrupt();
    vt::raise(ErrorKind::Value, "Processing error");
  }
}

py::object FirstGenReader::inference() const { return state_->inference; }

void FirstGenReader::set_inference(const py::object& engine) { state_->inference = engine; }

}  // namespace vt::reader
