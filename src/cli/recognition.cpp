/*
 * Turns one image into result rows by driving the Python side: factories looked up on the cli
 * module make a detector and a reader, its pipeline function runs both on the path, and the output
 * is cut down to a list of dicts. The public recognition calls run build and recognise inside
 * with_tool_errors, so an ordinary failure surfaces as a ValueError whose text failure_message
 * picks. Nothing is cached here, so a caller with many images builds once and calls recognise_file
 * for each. Recognition does not validate the path itself.
 */
#include "cli/recognition.hpp"

#include <algorithm>
#include <system_error>

#include "cli/py_util.hpp"
#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vt::cli {
namespace {

std::string text_field(py::handle args, const char* name, const char* fallback) {
  return py_args::text(attr_or(args, name, py::str(fallback)));
}

// The fallback replaces an absent key only: a dict that holds the key with None gives None back.
py::object get_or(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

// The text of a caught failure mapped to the tool's own message.
std::string failure_message(const std::string& text) {
  // Tested first, so a text that also holds a download marker still passes through unchanged.
  if (text.find("Unsupported region") != std::string::npos) return text;
  for (const char* marker : {"Download failed", "dadmv14", "daomv14", "daomv15", "dadmv16",
                             "daomv16"}) {
    if (text.find(marker) != std::string::npos) return "Model download failed.";
  }
  return "Failed to process image. Please check your configuration.";
}

// Runs `step`, turning an ordinary failure into a ValueError with the tool's text for it.
template <typename Step>
auto with_tool_errors(Step&& step) {
  try {
    return step();
  } catch (py::error_already_set& e) {
    // error_already_set is itself a std::exception, so this handler has to stand before the
    // general one. KeyboardInterrupt and SystemExit do not derive from Python's Exception and pass
    // through unmapped; without this test an interrupt would end as a ValueError.
    if (!e.matches(PyExc_Exception)) throw;
    raise_from_current(ErrorKind::Value, failure_message(py_args::text(e.value())));
  } catch (const Error& e) {
    raise_from_current(ErrorKind::Value, failure_message(e.what()));
  } catch (const std::exception& e) {
    raise_from_current(ErrorKind::Value, failure_message(e.what()));
  }
}

ReadModels build(py::handle args) {
  const std::string detector_model = text_field(args, "detector_model", "640p_fp32");
  const std::string ocr_model = text_field(args, "ocr_model", "fp32");
  py::object region = attr_or(args, "region", py::str("univ"));
  const std::string ocr_version = text_field(args, "ocr_version", "v16");
  const std::string detector_version = text_field(args, "detector_version", "v16");
  const std::string backend = factory_backend(text_field(args, "backend", "cpu"));

  py::module_ cli = cli_module();
  // Translated before either factory runs, so a region that is refused costs no model
  // construction.
  py::object reader_region = cli.attr("to_internal_region")(region);

  const char* detector_factory =
      detector_version == "v16" ? "vt_anpr_detector_v16" : "vt_anpr_detector_v14";
  py::object detector = cli.attr(detector_factory)(detector_model, py::arg("backend") = backend);

  const char* reader_factory = ocr_version == "v16"   ? "vt_anpr_ocr_v16"
                               : ocr_version == "v15" ? "vt_anpr_ocr_v15"
                                                      : "vt_anpr_ocr_v14";
  py::object reader =
      cli.attr(reader_factory)(ocr_model, reader_region, py::arg("backend") = backend);
  return {std::move(detector), std::move(reader)};
}

py::list recognise(const ReadModels& models, const py::str& image_path) {
  py::object output =
      cli_module().attr("vantrel_anpr_from_image_file")(models.detector, models.reader, image_path);
  py::list rows;
  // None, an empty output and one without results all mean no rows, not a failure.
  if (output.is_none() || !py::bool_(output) || !output.contains("results")) return rows;
  py::object results = output["results"];
  if (results.is_none()) return rows;
  for (py::handle result : results) {
    py::dict row;
    row["ocr_text"] = get_or(result, "ocr", py::str(""));
    row["ocr_conf"] = confidence_fraction(get_or(result, "ocr_conf", py::int_(0)));
    row["bbox"] = get_or(result, "ltrb", py::list());
    row["bbox_conf"] = confidence_fraction(get_or(result, "ltrb_conf", py::int_(0)));
    rows.append(row);
  }
  return rows;
}

}  // namespace

bool is_image_suffix(const std::string& suffix) {
  const std::string lower = ascii_lower(suffix);
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](const char* ext) { return lower == ext; });
}

std::string path_suffix(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // ".jpg" and "photo." have no suffix, while "car.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string factory_backend(const std::string& backend) {
  return backend == "directml" ? "dml" : backend;
}

py::object confidence_fraction(py::handle percentage) {
  // Python's true division gives a float for ints too: 97 becomes 0.97 and the default 0 becomes
  // 0.0. A null result means that Python has set an exception, which is passed on.
  PyObject* value = PyNumber_TrueDivide(percentage.ptr(), py::int_(100).ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

std::optional<fs::path> validate_file_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;  // no file can have that name
  try {
    std::error_code ec;
    // An empty path is the working directory, as for any relative path.
    const fs::path given = path.empty() ? fs::path(".") : fs::path(path);
    // weakly_canonical accepts a path whose tail does not exist, so existence needs its own test
    // below.
    fs::path resolved = fs::weakly_canonical(fs::absolute(given, ec), ec);
    if (ec) return std::nullopt;
    const fs::file_status status = fs::status(resolved, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    // The suffix is read from the resolved path, so a link car.jpg to data.bin is refused. A
    // folder skips the suffix test and is returned.
    if (fs::is_regular_file(status))
      return is_image_suffix(path_suffix(resolved)) ? std::optional(resolved) : std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

py::object validate_path_object(py::handle path) {
  std::string text;
  try {
    text = py_args::fspath(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
  const auto resolved = validate_file_path(text);
  if (!resolved) return py::none();
  return py::module_::import("pathlib").attr("Path")(py_args::fsdecode(resolved->string()));
}

ReadModels build_read_models(py::handle args) {
  return with_tool_errors([&] { return build(args); });
}

py::list recognise_file(const ReadModels& models, const py::str& image_path) {
  return with_tool_errors([&] { return recognise(models, image_path); });
}

py::list process_image(const py::str& image_path, py::handle args) {
  // Calls the unwrapped pair under one wrapper so that a text is mapped once. A second pass would
  // turn "Model download failed." into the general message, because the marker "Download failed"
  // has a capital D.
  return with_tool_errors([&] { return recognise(build(args), image_path); });
}

}  // namespace vt::cli
