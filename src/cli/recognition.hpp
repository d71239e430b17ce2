#pragma once
// Recognition of one image file for `read`: models built from the parsed arguments, the pipeline
// run on the file, and its plates turned into rows (ocr_text, ocr_conf, bbox, bbox_conf).
#include <optional>
#include <string>
#include <filesystem>

#include <pybind11/pybind11.h>

namespace vt::cli {

// The accepted image-file suffixes, lower case, in their declared order.
inline constexpr const char* kImageExtensions[] = {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

// True when the lower-cased suffix is an accepted one.
bool is_image_suffix(const std::string& suffix);

// Python's Path.suffix: the last component's text from its last full stop on, or "".
std::string path_suffix(const std::filesystem::path& path);

// The back-end word handed to the model factories ("directml" is their "dml").
std::string factory_backend(const std::string& backend);

// A confidence percentage as the fraction the tool reports (value / 100).
pybind11::object confidence_fraction(pybind11::handle percentage);

// The path made absolute with its links resolved, or nothing when it does not exist, is a file
// with a suffix that is not accepted, or cannot be examined.
std::optional<std::filesystem::path> validate_file_path(const std::string& path);

// validate_file_path for any path-like object: a pathlib.Path, or None.
pybind11::object validate_path_object(pybind11::handle path);

// The detector and reader that the parsed arguments name.
struct ReadModels {
  pybind11::object detector;
  pybind11::object reader;
};

// Translates the region and builds the detector and the reader. Failures are raised as
// ValueError with the tool's fixed texts.
ReadModels build_read_models(pybind11::handle args);

// Runs the pipeline on the file with the models and returns the list of rows; failures as
// build_read_models raises them.
pybind11::list recognise_file(const ReadModels& models, const pybind11::str& image_path);

// build_read_models, then recognise_file: a detector and a reader built for this one image.
pybind11::list process_image(const pybind11::str& image_path, pybind11::handle args);

}  // namespace vt::cli
