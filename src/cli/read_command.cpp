/*
 * Runs `read`: expands the inputs to a list of files, recognises plates in each one and prints a
 * line per image. Rows that reach the confidence limit go into the annotated copy, if one was
 * asked for, and into a list for the whole run, which is written as JSON at the end. Ordinary
 * failures are printed and the run goes on with the next image, while interruptions and exits pass
 * through. Detector and reader are built once, inside the image loop, and shared by all images.
 */
#include "cli/read_command.hpp"

#include <optional>
#include <system_error>

#include "cli/copy_paths.hpp"
#include "cli/image_files.hpp"
#include "cli/py_util.hpp"
#include "cli/recognition.hpp"
#include "cli/result_files.hpp"
#include "common/ascii_text.hpp"
#include "common/console.hpp"
#include "common/py_args.hpp"
#include "common/py_image.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vt::cli {
namespace {

// File names compare case-insensitively only where the file system does.
bool ends_with(const std::string& name, const std::string& suffix) {
#ifdef _WIN32
  // The length test comes first, since for a shorter name the subtraction would wrap round and
  // substr would throw.
  return name.size() >= suffix.size() &&
         ascii_iequals(std::string_view(name).substr(name.size() - suffix.size()), suffix);
#else
  return name.ends_with(suffix);
#endif
}

// Keeps the order of the inputs and does not remove duplicates, so a file named twice is processed
// twice. A path that is neither a regular file nor a folder adds nothing and prints nothing.
std::vector<fs::path> collect_files(py::handle inputs) {
  py::module_ cli = cli_module();
  std::vector<fs::path> files;
  for (py::handle input : inputs) {
    py::object resolved = cli.attr("validate_file_path")(input);
    if (resolved.is_none()) {
      print_line("Skip: " + py_args::text(input));
      continue;
    }
    const fs::path path(py_args::text(resolved));
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (fs::is_regular_file(status)) {
      files.push_back(path);
    } else if (fs::is_directory(status)) {
      auto images = folder_images(path);
      files.insert(files.end(), images.begin(), images.end());
    }
  }
  return files;
}

std::string heading(py::handle args, std::size_t count) {
  const std::string detector_model = py_args::text(args.attr("detector_model"));
  const std::string ocr_model = py_args::text(args.attr("ocr_model"));
  std::string models = detector_model + "/" + ocr_model;
  // Tests for the prefix: detector "v14_x" on back end "cpu" with reader "fp32" gives "v14_x
  // (cpu)/fp32", while other detectors are shown without the back end.
  if (detector_model.rfind("v14_", 0) == 0)
    models = detector_model + " (" + py_args::text(args.attr("backend")) + ")/" + ocr_model;
  return "Processing " + std::to_string(count) + " images | " + models +
         " | Conf: " + py_args::text(args.attr("confidence"));
}

// Two rows could give "2 plates: AB12 (0.97), CD34 (0.88)". A row without text shows "N/A" and one
// without a confidence 0.00.
std::string plates_line(const py::list& kept) {
  if (kept.empty()) return "No plates";
  std::string line = std::to_string(kept.size()) + " plates: ";
  bool first = true;
  for (py::handle row : kept) {
    if (!first) line += ", ";
    first = false;
    py::object text = row.attr("get")("ocr_text", "N/A");
    py::object conf = row.attr("get")("ocr_conf", 0);
    line += py_args::text(text) + " (" + py_args::text(py::str("{:.2f}").format(conf)) + ")";
  }
  return line;
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(folder, ec);
  // Only reported: the run continues, so plates are still read and printed when the folder cannot
  // be made.
  if (ec) print_line("Error: cannot create folder '" + folder.string() + "': " + ec.message());
}

void save_copy(const fs::path& image, const py::list& kept, AnnotatedCopyPaths& copies) {
  py::object picture = pyimg::to_array(read_image_bgr(image));
  py::object drawn = cli_module().attr("draw_results")(picture, kept);
  // The target is asked for after decoding and drawing have succeeded, so a picture that fails
  // there takes no output path.
  const fs::path target = copies.path_for(image);
  save_result_image(target, mat_from_array(drawn));
  print_line("  \u2192 Saved: " + target.filename().string());
}

// Inside a catch block: the text of an ordinary failure; interruptions and exits pass on.
std::string ordinary_failure() {
  try {
    // Throws the current exception again to sort it by type. Outside a catch block there is none,
    // and this would end the program.
    throw;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py_args::text(e.value());
  } catch (const std::exception& e) {
    return e.what();
  }
}

void save_json(const std::string& json_path, const py::list& rows) {
  fs::path target;
  bool saved = false;
  try {
    // Gives the message a full path, and works for a file that does not exist yet.
    target = fs::weakly_canonical(fs::absolute(json_path));
    std::string text = rows_json(rows);
#ifdef _WIN32
    std::string crlf;
    // Writes Windows line ends: "[\n]" becomes "[\r\n]".
    for (char c : text) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    text = std::move(crlf);
#endif
    save_result_text(target, text);
    saved = true;
  } catch (...) {
    // Called for its rethrow: an interruption leaves from here, while for an ordinary failure the
    // text is dropped and the fixed message below is printed.
    ordinary_failure();
  }
  if (saved)
    print_line("\nResults saved to: " + target.string());
  else
    print_line("\nError: Failed to save JSON results");
}

}  // namespace

std::vector<fs::path> folder_images(const fs::path& folder) {
  std::vector<fs::path> found;
  std::vector<std::string> names;
  std::error_code ec;
  // Hidden files are left out, as the pattern "*.jpg" leaves them out: among them the "._a.jpg"
  // stubs that macOS writes beside pictures on shared drives.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  // Results are grouped by extension, not by name. Where case counts, an extension ".jpg" is
  // matched as "a.jpg" and then as "a.JPG", but "a.Jpg" is not found.
  for (const char* ext : kImageExtensions) {
    for (const std::string& suffix : {std::string(ext), ascii_upper(ext)}) {
      for (const auto& name : names)
        if (ends_with(name, suffix)) found.push_back(folder / name);
    }
  }
  return found;
}

std::string rows_json(py::handle rows) {
  return json::dumps(json::from_python(rows), json::DumpOptions{2, true});
}

void cmd_read(py::handle args) {
  const std::vector<fs::path> files = collect_files(args.attr("input"));
  if (files.empty()) {
    print_line("No valid files");
    exit_process(1);
  }
  print_line(heading(args, files.size()));

  py::object confidence = args.attr("confidence");
  py::object output = args.attr("output");
  // An empty output text counts as no output, the same as None.
  const bool save_copies = !output.is_none() && py::bool_(output);
  std::optional<AnnotatedCopyPaths> copies;
  if (save_copies) {
    copies.emplace(py_args::text(output), files.size());
    if (copies->folder()) make_folder(*copies->folder());
  }

  // One detector and one reader serve every image of the run. They are built when the first
  // image needs them, so that their failure (or the model store's download lines) follows that
  // image's name; a failed build is not repeated, its error stands for every image.
  std::optional<ReadModels> models;
  std::optional<std::string> build_failure;
  py::list all_rows;
  for (const auto& image : files) {
    const py::str image_text = py_args::fsdecode(image.string());
    // Leaves the line open, so the plates or the error printed next end up beside the file name.
    console::write_stdout(image.filename().string() + ": ", true);
    py::list kept;
    try {
      if (!models && !build_failure) {
        try {
          models = build_read_models(args);
        } catch (...) {
          build_failure = ordinary_failure();
        }
      }
      if (build_failure) {
        print_line("Error: " + *build_failure);
        continue;
      }
      py::list rows = recognise_file(*models, image_text);
      for (py::handle row : rows) {
        py::object conf = row.attr("get")("ocr_conf", 0);
        // Compared as Python values, with the limit included: 0.5 passes a limit of 0.5. A row
        // without a confidence counts as 0.
        if (conf >= confidence) kept.append(row);
      }
      for (py::handle row : kept) {
        // `kept` and `all_rows` refer to the same row objects, so the name set here appears in the
        // JSON and in the rows passed on for drawing.
        row[py::str("filename")] = image_text;
        all_rows.append(row);
      }
      print_line(plates_line(kept));
    } catch (...) {
      // An interruption during the model build arrives here too, having been thrown again by the
      // inner handler, and ordinary_failure() then sends it out of the command.
      print_line("Error: " + ordinary_failure());
      continue;
    }
    // An image whose recognition failed never gets this far, but one with no plates does and still
    // gets its copy.
    if (!save_copies) continue;
    try {
      save_copy(image, kept, *copies);
    } catch (...) {
      print_line("Error: " + ordinary_failure());
    }
  }

  py::object json_path = args.attr("json");
  // Written even when no row was kept, so the file then holds an empty list. The image count below
  // includes images that failed.
  if (!json_path.is_none() && py::bool_(json_path)) save_json(py_args::text(json_path), all_rows);
  print_line("\nTotal: " + std::to_string(all_rows.size()) + " plates from " +
             std::to_string(files.size()) + " images");
}

}  // namespace vt::cli
