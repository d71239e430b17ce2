/*
 * Takes a plate model from download to a list of detections. The constructor only settles the
 * settings and the file stem; finish_construction then fetches the model, keeps its bytes and
 * starts the back end, and the detector accepts images once that has succeeded. Each call runs
 * preprocess, run_inference and postprocess in turn, through virtual methods. The base class has
 * no back end of its own, so initialize_backend and run_inference must be overridden. The download
 * function and nms are looked up on the Python module at each use, so a replacement there takes
 * effect.
 */
#include "detector/single_pass.hpp"

#include <pybind11/numpy.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/onnx_session.hpp"
#include "common/py_call.hpp"
#include "common/py_errors.hpp"
#include "detector/backends.hpp"
#include "detector/image_tensor.hpp"
#include "detector/model_file.hpp"

namespace py = pybind11;

namespace vt::detector {
namespace {

using Clock = std::chrono::steady_clock;

// Inside a catch block: raises RuntimeError(message) with the exception being handled as its
// implicit context (no explicit cause), as a raise inside an except block does.
[[noreturn]] void raise_in_handler(const std::string& message) {
  py::object first = to_python_exception(std::current_exception());
  py::object error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
  PyErr_SetObject(PyExc_RuntimeError, error.ptr());
  PyException_SetContext(error.ptr(), first.release().ptr());
  throw py::error_already_set();
}

[[noreturn]] void not_implemented(const char* message) {
  PyErr_SetString(PyExc_NotImplementedError, message);
  throw py::error_already_set();
}

}  // namespace

bool module_has_tensorrt(const Generation& gen) {
  return py::module_::import(gen.module.c_str()).attr("HAS_TENSORRT").cast<bool>();
}

// The steps depend on each other: the back end decides what "auto" precision means, and the stem
// needs both. `gen` is kept by reference and must outlive the detector.
SinglePassDetector::SinglePassDetector(const Generation& gen, const OptText& size,
                                       const OptText& resolution_word, const OptText& backend_word,
                                       const OptText& precision_word, float conf_thres,
                                       float iou_thres)
    : gen_(gen) {
  conf_threshold = conf_thres;
  iou_threshold = iou_thres;
  resolution = resolution_word;
  verbose = env::verbosity();
  initialized = false;
  backend = get_best_backend(backend_word ? py::object(py::str(*backend_word)) : py::object(py::none()),
                             module_has_tensorrt(gen));
  precision = gen.resolve_precision(precision_word, backend);
  input_height = input_width = gen.input_size(resolution);
  pending_stem_ = gen.file_stem(size, resolution, backend, precision);
}

void SinglePassDetector::print(const std::string& message) const {
  console::print_tagged(console::kGreen, gen_.tag, message);
}

void SinglePassDetector::finish_construction() { download_and_load_model(py::str(pending_stem_)); }

// Whatever fails here, from the import to the back end's start, surfaces as a RuntimeError with
// the same load_failure text and the real error as its context. rethrow_if_interrupt comes first
// so that an interrupt is not wrapped this way.
void SinglePassDetector::download_and_load_model(py::object model_name) {
  try {
    auto start = Clock::now();
    if (verbose >= 1) print("Downloading model: " + py::str(model_name).cast<std::string>());
    py::object fetch = py::module_::import(gen_.module.c_str()).attr(gen_.store_operation.c_str());
    py::object path = fetch(model_name);
    if (!py::isinstance<py::str>(path)) {
      raise(ErrorKind::Type, "model store returned " +
                                 py::str(py::type::of(path).attr("__name__")).cast<std::string>() +
                                 ", not a path");
    }
    if (verbose >= 1) print("Model downloaded in " + seconds_text(start) + " seconds");
    std::string data = read_model_file(path.cast<std::string>());
    // Stored before initialize_backend runs, because initialize_ort_backend builds its session
    // from these bytes.
    model_data = py::bytes(data);
    if (data.empty()) raise(ErrorKind::Runtime, gen_.load_failure);
    start = Clock::now();
    if (verbose >= 1) print("Initializing " + ascii_upper(backend) + " backend...");
    initialize_backend();
    if (verbose >= 1) {
      print("Backend initialized in " + seconds_text(start) + " seconds");
      print("Model ready for inference");
    }
    // Set last, so a failed first load leaves detector() refusing images.
    initialized = true;
  } catch (...) {
    rethrow_if_interrupt();
    raise_in_handler(gen_.load_failure);
  }
}

// During a load, this error becomes the context of the load failure rather than reaching the
// caller directly.
void SinglePassDetector::initialize_backend() {
  not_implemented("Subclass must implement _initialize_backend");
}

py::object SinglePassDetector::run_inference(py::object) {
  not_implemented("Subclass must implement _run_inference");
}

// The load check precedes the none check, so even none raises on an unloaded detector. Other
// non-arrays go through numpy.array; a nested list of Python ints becomes a wider integer type
// there, which the base preprocess refuses because it accepts 8-bit values only.
py::object SinglePassDetector::detector(py::object image) {
  if (!initialized) raise(ErrorKind::Runtime, "Detector not initialized");
  if (image.is_none()) return py::list();
  py::module_ np = py::module_::import("numpy");
  if (!py::isinstance(image, np.attr("ndarray"))) image = call_python(np.attr("array"), image);
  py::tuple shape = image.attr("shape");
  if (shape.size() < 2) raise(ErrorKind::Value, "image must have at least two dimensions");
  py::object tensor = preprocess(image);
  py::object output = run_inference(tensor);
  // Height and width come from the image before preprocessing, because postprocess scales its
  // boxes back to that size.
  return postprocess(output, py::make_tuple(shape[0], shape[1]));
}

// The image is stretched to the input size without padding, which is why postprocess can scale x
// by the width and y by the height with no offset. The fourth mean and std entries are neutral, as
// exactly three channels are required.
py::object SinglePassDetector::preprocess(py::object image) {
  resample::Normalization norm;
  norm.reverse_channels = true;
  norm.divisor = 255.0f;
  if (gen_.mean_std) {
    norm.mean = {0.485f, 0.456f, 0.406f, 0.0f};
    norm.std = {0.229f, 0.224f, 0.225f, 1.0f};
  }
  if (!py::isinstance<py::array>(image)) raise(ErrorKind::Type, "image must be a numpy array");
  return image_to_tensor(image.cast<py::array>(), input_width, input_height, norm, 3);
}

// Accepts rows directly or with a batch dimension in front, of which the first entry is used. Rows
// hold centre, width and height as fractions of the image, then a score; further columns are
// ignored, and fewer than five give an empty result.
py::object SinglePassDetector::postprocess(py::object output, py::object image_shape) {
  py::tuple hw = image_shape;
  const auto H = static_cast<std::int32_t>(hw[0].cast<long long>());
  const auto W = static_cast<std::int32_t>(hw[1].cast<long long>());
  auto out = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(output);
  if (!out) throw py::error_already_set();
  py::array_t<float, py::array::c_style | py::array::forcecast> rows = out;
  if (out.ndim() == 3) rows = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(out[py::int_(0)]);
  if (rows.ndim() != 2) {
    raise(ErrorKind::Value, "detector output must hold rows of [cx, cy, w, h, score], got " +
                                std::to_string(out.ndim()) + " dimensions");
  }
  const auto n_rows = rows.shape(0);
  const auto n_cols = rows.shape(1);
  std::vector<float> boxes;
  std::vector<float> scores;
  if (n_cols >= 5) {
    const float* data = rows.data();
    for (py::ssize_t r = 0; r < n_rows; ++r) {
      const float* row = data + r * n_cols;
      const float cx = row[0], cy = row[1], w = row[2], h = row[3], s = row[4];
      // A row with a value that is no number (NaN, infinity) describes no box.
      if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(s))
        continue;
      float score = s;
      // The threshold applies to the lifted score: a raw 0.2 becomes 0.3 and passes a threshold of
      // 0.25, while 0.95 is capped at 1.
      if (gen_.lift_scores) score = static_cast<float>(std::min(1.0, static_cast<double>(s) + 0.1));
      if (score < conf_threshold) continue;
      // With W = 1000, cx = 0.5 and w = 0.2 give edges near 400 and 600.
      float x1 = static_cast<float>((static_cast<double>(cx) - static_cast<double>(w) * 0.5) * W);
      float y1 = static_cast<float>((static_cast<double>(cy) - static_cast<double>(h) * 0.5) * H);
      float x2 = static_cast<float>((static_cast<double>(cx) + static_cast<double>(w) * 0.5) * W);
      float y2 = static_cast<float>((static_cast<double>(cy) + static_cast<double>(h) * 0.5) * H);
      auto clip = [](float v, std::int32_t limit) {
        v = std::min(v, static_cast<float>(limit));
        return std::max(v, 0.0f);
      };
      x1 = clip(x1, W);
      x2 = clip(x2, W);
      y1 = clip(y1, H);
      y2 = clip(y2, H);
      // A box wholly outside the image has both edges clipped to the same border and is dropped
      // here, as is one with a negative width or height.
      if (!(x2 > x1 && y2 > y1)) continue;
      boxes.insert(boxes.end(), {x1, y1, x2, y2});
      scores.push_back(score);
    }
  }
  py::list result;
  // Returning here means nms is not called with empty arrays.
  if (scores.empty()) return result;
  const auto n = static_cast<py::ssize_t>(scores.size());
  py::array_t<float> box_array({n, py::ssize_t{4}});
  std::copy(boxes.begin(), boxes.end(), box_array.mutable_data());
  py::array_t<float> score_array(n);
  std::copy(scores.begin(), scores.end(), score_array.mutable_data());
  py::object nms = py::module_::import(gen_.module.c_str()).attr("nms");
  py::object kept = call_python(nms, box_array, score_array, static_cast<double>(iou_threshold));
  // Checked before the conversion below, whose forcecast would quietly turn float indices into
  // integers.
  if (!py::isinstance<py::array>(kept) ||
      !kept.cast<py::array>().dtype().equal(py::dtype::of<std::int64_t>()) ||
      kept.cast<py::array>().ndim() != 1) {
    raise(ErrorKind::Value, "nms must return a one-dimensional array of int64 indices");
  }
  auto indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(kept);
  const std::int64_t* idx = indices.data();
  py::str cls("license_plate");
  for (py::ssize_t i = 0; i < indices.shape(0); ++i) {
    std::int64_t k = idx[i];
    // Negative indices count from the end, as in Python: with n = 5, -1 means 4, while -6 becomes
    // -1 and raises. The range check guards the raw reads from boxes and scores.
    if (k < 0) k += n;
    if (k < 0 || k >= n) raise(ErrorKind::Index, "nms returned an index out of range");
    // Boxes are stored flat in the same order as scores, so k = 2 starts at element 8. Results
    // follow the order nms returned.
    const float* b = &boxes[static_cast<std::size_t>(k) * 4];
    py::dict det;
    det["bbox"] = py::list(py::make_tuple(static_cast<double>(b[0]), static_cast<double>(b[1]),
                                          static_cast<double>(b[2]), static_cast<double>(b[3])));
    det["score"] = static_cast<double>(scores[static_cast<std::size_t>(k)]);
    det["class"] = cls;
    result.append(det);
  }
  return result;
}

py::object make_ort_session(const py::bytes& model, const py::list& providers, bool plain) {
  return onnx::make_session(model, providers, plain ? onnx::Optimization::Off : onnx::Optimization::Default);
}

// Needs model_data filled, as download_and_load_model does before it calls initialize_backend. The
// precision compared is the resolved one, so an "auto" that became fp16 also turns optimisation
// off for v14.
void initialize_ort_backend(SinglePassDetector& detector, OrtProvider provider) {
  py::list providers;
  if (provider == OrtProvider::Cuda) providers.append("CUDAExecutionProvider");
  if (provider == OrtProvider::Dml) providers.append("DmlExecutionProvider");
  providers.append("CPUExecutionProvider");
  const bool plain = detector.generation().fp16_plain_session && detector.precision == "fp16";
  detector.session = make_ort_session(detector.model_data, providers, plain);
}

}  // namespace vt::detector
