/*
 * Runs first-generation plate models in ONNX Runtime and turns their raw output into boxes, scores
 * and class ids. The outer detector gets a model file for a version word and hands its bytes to an
 * engine, which opens the session and records the input size and the tensor names that later
 * detections use. A detection checks the image, makes the tensor, runs the model, decodes by
 * version prefix and drops overlaps with `nms`. Decoding failures give an empty list; other
 * processing failures become a short code, which the outer detector replaces with a general
 * message.
 */
#include "detector/first_gen.hpp"

#include <pybind11/numpy.h>

#include <cmath>

#include "common/errors.hpp"
#include "common/onnx_session.hpp"
#include "common/py_call.hpp"
#include "detector/model_file.hpp"

namespace py = pybind11;

namespace vt::detector {
namespace {

// Functions are looked up on this module at each use, so its `nms` and download attributes must be
// set before a detector is built or run.
constexpr const char* kModule = "vantrel_anpr.vantrel_anpr_d";

[[noreturn]] void code_error(const std::string& code) { raise(ErrorKind::Exception, code); }

// The first output with every axis of length 1 removed, as rows of 32-bit floats. A result
// that ends up one-dimensional is one candidate row.
py::array_t<float> squeezed_rows(const py::object& outputs) {
  py::module_ np = py::module_::import("numpy");
  py::object first = outputs[py::int_(0)];
  if (!py::isinstance<py::array>(first)) raise(ErrorKind::Type, "model output is not an array");
  // A (1, 300, 6) output becomes (300, 6). A single candidate, (1, 1, 6), shrinks to (6,) and is
  // put back to (1, 6) below.
  py::array squeezed = call_python(np.attr("squeeze"), first);
  if (!squeezed.dtype().equal(py::dtype::of<float>()))
    raise(ErrorKind::Type, "model output is not 32-bit floats");
  if (squeezed.ndim() == 1) squeezed = squeezed.attr("reshape")(1, -1);
  if (squeezed.ndim() != 2) raise(ErrorKind::Value, "model output is not two-dimensional");
  // The decoders step through rows with plain pointer arithmetic, which needs contiguous row-major
  // memory; a strided array is copied here.
  return py::array_t<float, py::array::c_style>::ensure(squeezed);
}

// Indices returned by nms, checked against the row count (negative ones count from the end).
std::vector<std::int64_t> kept_indices(const py::object& result, std::size_t n, bool strict_int64) {
  // An empty Python list becomes a float array here and is refused by the type check below; an
  // empty integer array passes and keeps nothing.
  py::array indices = py::module_::import("numpy").attr("asarray")(result);
  if (indices.ndim() != 1) raise(ErrorKind::Value, "nms result is not one-dimensional");
  // Strict mode takes 64-bit signed indices only; otherwise signed and unsigned integers of other
  // widths pass too.
  if (strict_int64 ? !indices.dtype().equal(py::dtype::of<std::int64_t>())
                   : indices.dtype().kind() != 'i' && indices.dtype().kind() != 'u') {
    raise(ErrorKind::Value, "nms result is not an index array");
  }
  auto values = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(indices);
  std::vector<std::int64_t> out;
  for (py::ssize_t i = 0; i < values.shape(0); ++i) {
    std::int64_t k = values.data()[i];
    // With three rows, -1 becomes 2, while -4 becomes -1 and is refused, as is 3. Later code
    // indexes without checks and relies on this range.
    if (k < 0) k += static_cast<std::int64_t>(n);
    if (k < 0 || k >= static_cast<std::int64_t>(n)) raise(ErrorKind::Index, "nms index out of range");
    out.push_back(k);
  }
  return out;
}

// The four box values of a row are numbers (a NaN or infinite box describes no plate).
bool finite_box(const float* row) {
  return std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]) && std::isfinite(row[3]);
}

// Copies the candidates into new arrays of shape (n, 4) and (n,). `boxes` must hold exactly four
// values per score, or the copy would not match the array. The threshold is widened from 32 bits,
// so 0.45 arrives in Python as about 0.44999999.
py::object call_nms(const std::vector<float>& boxes, const std::vector<float>& scores, float iou) {
  const auto n = static_cast<py::ssize_t>(scores.size());
  py::array_t<float> box_array({n, py::ssize_t{4}});
  std::copy(boxes.begin(), boxes.end(), box_array.mutable_data());
  py::array_t<float> score_array(n);
  std::copy(scores.begin(), scores.end(), score_array.mutable_data());
  return call_python(py::module_::import(kModule).attr("nms"), box_array, score_array,
                     static_cast<double>(iou));
}

// Picks groups of `width` values in the order of `idx`: with width 4, index 2 copies elements 8 to
// 11. Indices must already be in range, and a repeated index repeats its group.
template <typename T>
std::vector<T> select(const std::vector<T>& values, const std::vector<std::int64_t>& idx, std::size_t width) {
  std::vector<T> out;
  out.reserve(idx.size() * width);
  for (auto k : idx)
    for (std::size_t j = 0; j < width; ++j) out.push_back(values[static_cast<std::size_t>(k) * width + j]);
  return out;
}

// A class column value truncated toward zero; NaN, infinities and values outside the 64-bit
// range give the smallest 64-bit integer, as the array library's conversion does.
std::int64_t class_id(float value) {
  constexpr float kLimit = 9223372036854775808.0f;  // 2^63
  // The test is written so that NaN, which fails both comparisons, takes this branch. -2^63 also
  // lands here and loses nothing, since it is the returned value. Otherwise 2.9 gives 2 and -0.5
  // gives 0.
  if (!(value > -kLimit && value < kLimit)) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// Lets None through, so each caller must reject it with its own error. Only the type, the element
// type and the number of axes are checked, not the channel count or a zero size.
void check_image_argument(const py::object& value, const char* name) {
  if (value.is_none()) return;
  if (!py::isinstance<py::array>(value)) {
    raise(ErrorKind::Type, std::string("Argument '") + name +
                               "' has incorrect type (expected numpy.ndarray, got " +
                               py::type::of(value).attr("__name__").cast<std::string>() + ")");
  }
  py::array array = value;
  if (!array.dtype().equal(py::dtype::of<std::uint8_t>())) {
    raise(ErrorKind::Value, "Buffer dtype mismatch, expected 'uint8_t' but got '" +
                                py::str(array.dtype()).cast<std::string>() + "'");
  }
  if (array.ndim() != 3) {
    raise(ErrorKind::Value, "Buffer has wrong number of dimensions (expected 3, got " +
                                std::to_string(array.ndim()) + ")");
  }
}

// None becomes empty bytes, so it fails the same test as an empty model. A falsy version, such as
// None or an empty string, is not stored. Each failure code from loading is raised as the message
// of a plain exception.
FirstGenEngine::FirstGenEngine(py::object model, float conf_thres, float iou_thres, py::object version)
    : conf_threshold(conf_thres), iou_threshold(iou_thres) {
  if (py::bool_(version)) {
    if (!py::isinstance<py::str>(version)) raise(ErrorKind::Type, "version must be str or None");
    version_ = version.cast<std::string>();
  }
  if (model.is_none()) model = py::bytes("");
  if (!py::bool_(model)) code_error("INVALID_DATA");
  const std::string code = initialize_model(model);
  if (!code.empty()) code_error(code);
}

// Returns an empty string on success and a failure code otherwise. Errors from importing ONNX
// Runtime or listing its providers occur before the try block and reach the caller unchanged.
std::string FirstGenEngine::initialize_model(py::object model) {
  if (model.is_none()) return "INVALID_MODEL_DATA";
  py::module_ ort = py::module_::import("onnxruntime");
  py::object available = ort.attr("get_available_providers")();
  if (!py::isinstance<py::list>(available)) raise(ErrorKind::Type, "provider list is not a list");
  py::list providers;
  // The order is the preference: ONNX Runtime gives earlier providers priority, so the CPU comes
  // last. Names that the runtime does not offer are left out.
  for (const char* name : {"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"})
    if (available.cast<py::list>().contains(py::str(name))) providers.append(name);
  try {
    if (py::isinstance<py::str>(model)) {
      session_ = vt::onnx::make_plain_session(model, providers);
    } else if (py::isinstance<py::bytes>(model) || py::isinstance<py::bytearray>(model)) {
      // A bytearray is copied into immutable bytes, so later changes by its owner cannot reach the
      // session.
      py::object data = py::module_::import("builtins").attr("bytes")(model);
      session_ = vt::onnx::make_plain_session(data, providers);
    }
    // Both readers catch their own errors and return false, so a failure here is told apart from
    // one in opening the session.
    if (!get_input_details() || !load_output_names()) return "MODEL_DETAILS_FAILED";
    return "";
  } catch (...) {
    rethrow_if_interrupt();
    return "MODEL_LOAD_FAILED";
  }
}

void FirstGenEngine::set_default_size() {
  input_height_ = kDefaultInputHeight;
  input_width_ = kDefaultInputWidth;
}

bool FirstGenEngine::get_input_details() {
  try {
    py::list inputs = session_.attr("get_inputs")();
    std::vector<std::string> names;
    for (auto input : inputs) names.push_back(input.attr("name").cast<std::string>());
    input_names_ = names;
    py::object shape = inputs[0].attr("shape");
    if (!shape.is_none() && !py::isinstance<py::list>(shape)) raise(ErrorKind::Type, "input shape is not a list");
    input_shape_ = shape;
    // A first input that reports no shape at all leaves the input size unknown.
    if (shape.is_none()) raise(ErrorKind::Type, "input shape is None");
    // Reads the four axes as batch, channels, height, width: [1, 3, 384, 640] gives height 384 and
    // width 640. A dynamic axis is reported as text or None, not an integer, and selects the
    // default size.
    if (py::len(shape) == 4) {
      py::list dims = shape;
      py::object h = dims[2], w = dims[3];
      if (py::isinstance<py::int_>(h) && py::isinstance<py::int_>(w)) {
        // A dimension beyond 32 bits fails the cast. The height may be stored by then, so the
        // default replaces both values together.
        try {
          input_height_ = h.cast<std::int32_t>();
          input_width_ = w.cast<std::int32_t>();
        } catch (py::cast_error&) {
          set_default_size();
        }
      } else {
        set_default_size();
      }
    } else {
      set_default_size();
    }
    return true;
  } catch (...) {
    rethrow_if_interrupt();
    set_default_size();
    return false;
  }
}

// Keeps the names in the model's own order. Inference requests them in that order and decoding
// reads only the first, so reordering would decode another tensor.
bool FirstGenEngine::load_output_names() {
  try {
    py::object outputs = session_.attr("get_outputs")();
    if (!py::isinstance<py::list>(outputs)) return false;
    std::vector<std::string> names;
    for (auto output : outputs) names.push_back(output.attr("name").cast<std::string>());
    output_names_ = names;
    return true;
  } catch (...) {
    rethrow_if_interrupt();
    return false;
  }
}

// Asks for reversed channel order and a divisor of 255, which brings byte values into 0 to 1 (51
// becomes 0.2). The size is the one recorded at load, and `rescale_boxes` must undo exactly this
// resize.
py::array FirstGenEngine::prepare_input(const py::array& image) const {
  resample::Normalization norm;
  norm.reverse_channels = true;
  norm.divisor = 255.0f;
  return image_to_tensor(image, input_width_, input_height_, norm, 0);
}

py::list FirstGenEngine::inference(const py::array& tensor) const {
  py::list names;
  for (const auto& n : output_names_) names.append(n);
  py::dict feed;
  // Only the first input is fed. The checked access throws when the model has no inputs.
  feed[py::str(input_names_.at(0))] = tensor;
  return vt::onnx::run(session_, names, feed);
}

// Maps model input coordinates to image pixels, each axis with its own factor, which fits an image
// stretched to the input without padding. With a 640 x 384 input and a 1920 x 1080 image, (320,
// 192) becomes (960, 540). It serves corner and centre layouts alike, because widths scale like x
// and heights like y. Nothing is clipped to the image.
void FirstGenEngine::rescale_boxes(std::vector<float>& boxes, ImageSize image) const {
  const float in_w = static_cast<float>(input_width_), in_h = static_cast<float>(input_height_);
  const float img_w = static_cast<float>(image.width), img_h = static_cast<float>(image.height);
  for (std::size_t i = 0; i < boxes.size(); i += 4) {
    boxes[i] = boxes[i] / in_w * img_w;
    boxes[i + 1] = boxes[i + 1] / in_h * img_h;
    boxes[i + 2] = boxes[i + 2] / in_w * img_w;
    boxes[i + 3] = boxes[i + 3] / in_h * img_h;
  }
}

// Takes rows whose first four columns are the box, then score and class, and passes the box on as
// it stands, without the centre conversion that `process_v13` does. False means no usable
// candidates, and `out` is then untouched.
bool FirstGenEngine::process_v10_v11(const py::object& outputs, ImageSize image, Decoded& out) const {
  auto rows = squeezed_rows(outputs);
  const auto n_rows = rows.shape(0), n_cols = rows.shape(1);
  if (n_cols < 6) return false;
  Decoded kept;
  for (py::ssize_t r = 0; r < n_rows; ++r) {
    const float* row = rows.data() + r * n_cols;
    // The comparison is negated so that a NaN score is dropped too. A score equal to the threshold
    // is also dropped.
    if (!(row[4] > conf_threshold) || !finite_box(row)) continue;
    kept.boxes.insert(kept.boxes.end(), row, row + 4);
    kept.scores.push_back(row[4]);
    kept.class_ids.push_back(class_id(row[5]));
  }
  if (kept.scores.empty()) return false;
  rescale_boxes(kept.boxes, image);
  // Indices refer to the filtered lists, not to the model's rows, so the selections below must
  // read from `kept`.
  auto idx = kept_indices(call_nms(kept.boxes, kept.scores, iou_threshold), kept.scores.size(), true);
  out.boxes = select(kept.boxes, idx, 4);
  out.scores = select(kept.scores, idx, 1);
  out.class_ids = select(kept.class_ids, idx, 1);
  return true;
}

// Takes rows of centre x, centre y, width, height and score, filters and rescales them, then
// converts them to corners, the form in which boxes are returned.
bool FirstGenEngine::process_v13(const py::object& outputs, ImageSize image, Decoded& out) const {
  auto rows = squeezed_rows(outputs);
  // An output of shape (5, 8400) holds one candidate per column and is turned into (8400, 5).
  // Exactly (5, 5) is ambiguous and is read as rows. The transposed view is not row-major, so the
  // conversion also copies it into the layout that the loop needs.
  if (rows.shape(0) == 5 && rows.shape(1) > 5)
    rows = py::array_t<float, py::array::c_style>::ensure(rows.attr("T"));
  const auto n_rows = rows.shape(0), n_cols = rows.shape(1);
  if (n_cols < 5) raise(ErrorKind::Index, "model output has fewer than 5 columns");
  std::vector<float> centres, scores;
  for (py::ssize_t r = 0; r < n_rows; ++r) {
    const float* row = rows.data() + r * n_cols;
    if (!(row[4] > conf_threshold) || !finite_box(row)) continue;
    centres.insert(centres.end(), row, row + 4);
    scores.push_back(row[4]);
  }
  if (scores.empty()) return false;
  rescale_boxes(centres, image);
  std::vector<float> boxes(centres.size());
  for (std::size_t i = 0; i < centres.size(); i += 4) {
    // Centre (100, 50) with width 40 and height 20 becomes corners (80, 40) and (120, 60).
    const float cx = centres[i], cy = centres[i + 1], w = centres[i + 2], h = centres[i + 3];
    boxes[i] = cx - w / 2.0f;
    boxes[i + 1] = cy - h / 2.0f;
    boxes[i + 2] = cx + w / 2.0f;
    boxes[i + 3] = cy + h / 2.0f;
  }
  // No class column is read in this layout, so each box gets class 0.
  std::vector<std::int64_t> class_ids(scores.size(), 0);
  // A lone candidate has nothing to overlap with, so `nms` is skipped.
  if (scores.size() == 1) {
    out = {boxes, scores, class_ids};
    return true;
  }
  auto idx = kept_indices(call_nms(boxes, scores, iou_threshold), scores.size(), false);
  out.boxes = select(boxes, idx, 4);
  out.scores = select(scores, idx, 1);
  out.class_ids = select(class_ids, idx, 1);
  return true;
}

// Picks the decoder by the start of the version word. An unknown or empty version, a missing
// output and a decoding error all return false, which the caller reports as no detections.
bool FirstGenEngine::smart_process_output(const py::object& outputs, ImageSize image, Decoded& out) const {
  if (outputs.is_none()) return false;
  try {
    if (version_.starts_with("v10") || version_.starts_with("v11")) return process_v10_v11(outputs, image, out);
    if (version_.starts_with("v13")) return process_v13(outputs, image, out);
    return false;
  } catch (...) {
    rethrow_if_interrupt();
    return false;
  }
}

// Argument errors are raised before the try block and keep their own type and text; later failures
// become PROCESSING_FAILED. An empty list can mean either no plates or an output that could not be
// decoded.
py::list FirstGenEngine::detect_objects(py::object image) {
  check_image_argument(image, "image");
  if (image.is_none()) code_error("INVALID_INPUT_IMAGE");
  py::list result;
  try {
    py::array array = image;
    // Boxes are scaled back to this size, so it must come from the image as passed in, not from
    // the resized tensor.
    const ImageSize size{static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1))};
    py::array tensor = prepare_input(array);
    py::list outputs = inference(tensor);
    Decoded found;
    if (!smart_process_output(outputs, size, found)) return result;
    for (std::size_t i = 0; i < found.scores.size(); ++i) {
      const float* b = &found.boxes[i * 4];
      py::dict det;
      // Values are widened to double to become ordinary Python floats in a plain list, not array
      // scalars.
      det["box"] = py::list(py::make_tuple(static_cast<double>(b[0]), static_cast<double>(b[1]),
                                           static_cast<double>(b[2]), static_cast<double>(b[3])));
      det["score"] = static_cast<double>(found.scores[i]);
      det["class_id"] = found.class_ids[i];
      result.append(det);
    }
    return result;
  } catch (...) {
    rethrow_if_interrupt();
    raise_from_current(ErrorKind::Exception, "PROCESSING_FAILED");
  }
}

// Resolves the version word to a model file, then builds the engine from the file's bytes. The
// same word goes to the engine, where its prefix picks the decoder.
FirstGenDetector::FirstGenDetector(py::object model_version, float conf_thres, float iou_thres) {
  if (model_version.is_none()) model_version = py::str("");
  if (!py::isinstance<py::str>(model_version)) {
    raise(ErrorKind::Type, "detector_model_version must be str or None, not " +
                               py::type::of(model_version).attr("__name__").cast<std::string>());
  }
  const auto word = model_version.cast<std::string>();
  // Checked before the download call, so a word of the other generation never requests a model.
  if (word.starts_with("v14_")) raise(ErrorKind::Value, "V14 models require vt_anpr_detector_v14 class");
  py::object path;
  // The flag moves the new error outside the catch block, so it is raised after the first one has
  // been handled and released. The later flags work the same way.
  bool denied = false;
  try {
    path = py::module_::import(kModule).attr("download_anpr_detector_model")(model_version);
  } catch (py::error_already_set& e) {
    // Only a ValueError counts as denied access; other Python errors from the download keep their
    // type.
    if (!e.matches(PyExc_ValueError)) throw;
    denied = true;
  }
  if (denied) raise(ErrorKind::Value, "Model access denied");
  bool failed = false;
  try {
    // A bad path, an unreadable file and a model that does not load all end in the same
    // initialization message.
    std::string data = read_model_file(path.cast<std::string>());
    engine_ = std::make_unique<FirstGenEngine>(py::bytes(data), conf_thres, iou_thres, model_version);
  } catch (...) {
    rethrow_if_interrupt();
    failed = true;
  }
  if (failed) raise(ErrorKind::Value, "Model initialization failed");
}

// Wrong types and shapes keep the error from the argument check, None gives "Invalid input", and a
// failure inside the engine gives "Processing error" without the engine's code. Interrupts pass
// through.
py::list FirstGenDetector::detector(py::object img) {
  check_image_argument(img, "img");
  if (img.is_none()) raise(ErrorKind::Value, "Invalid input");
  py::list result;
  bool failed = false;
  try {
    result = engine_->detect_objects(img);
  } catch (...) {
    rethrow_if_interrupt();
    failed = true;
  }
  if (failed) raise(ErrorKind::Value, "Processing error");
  return result;
}

}  // namespace vt::detector
