/*
 * Loads one plate reading model and turns crops into text with a confidence. Construction fetches
 * the model and its config, applies the region and then creates the session; the region step needs
 * the parsed vocabulary and mappings, so that order is fixed. A prediction packs the crops into
 * one float batch, runs the model once, applies softmax in place and decodes each crop with the
 * interpreter lock released. The allowed ids link the two halves: changing the region replaces
 * them, and decoding reads them on its next use.
 */
#include "reader/single_pass_reader.hpp"

#include <chrono>
#include <numeric>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/number_text.hpp"
#include "common/onnx_session.hpp"
#include "common/py_call.hpp"
#include "common/resample.hpp"
#include "reader/file_bytes.hpp"
#include "reader/numpy_exp.hpp"
#include "reader/position_decode.hpp"
#include "reader/providers.hpp"

namespace py = pybind11;

namespace vt::reader {

// Groups the Python objects the reader owns. Destroying them drops Python references, so a reader
// must be destroyed with the interpreter lock held.
struct SinglePassReader::PythonState {
  py::object session = py::none();
  py::object model_data = py::none();  // bytes: the whole model file
};

namespace {

constexpr const char* kStoreModule = "vantrel_anpr.vantrel_anpr_p";

// Gives a missing value the spelling Python would print, for log lines.
std::string text_or_none(const std::optional<std::string>& value) { return value ? *value : "None"; }

// A count of 3 gives 0, 1, 2; a count of 0 gives an empty list.
IdList every_id(std::size_t count) {
  IdList ids(count);
  std::iota(ids.begin(), ids.end(), std::int64_t{0});
  return ids;
}

std::array<float, 4> per_channel(const std::vector<float>& values, const char* what) {
  // The values broadcast over the channel axis: one value for all channels, or one per channel.
  if (values.size() == 1) return {values[0], values[0], values[0], values[0]};
  // Crops have three channels, which image_array enforces, so the fourth entry is filler.
  if (values.size() == 3) return {values[0], values[1], values[2], 0.0f};
  vt::raise(ErrorKind::Value, std::string("operands could not be broadcast together: ") + what + " has " +
                                  std::to_string(values.size()) + " values for 3 channels");
}

// An 8-bit height x width x 3 array laid out so that the resampler can read it in place.
py::array image_array(const py::object& image) {
  py::module_ np = py::module_::import("numpy");
  py::array array = call_python(np.attr("asarray"), image);
  // Compares the type code and not the item size, so signed bytes and booleans are refused
  // although they are also one byte wide.
  if (array.dtype().char_() != 'B') {
    vt::raise(ErrorKind::Type, "Cannot handle this data type: " + py::repr(array.dtype()).cast<std::string>() +
                                   "; plate crops must be 8-bit images");
  }
  if (array.ndim() != 3 || array.shape(2) != 3) {
    vt::raise(ErrorKind::Value, "plate crops must be height x width x 3 images, got shape " +
                                    py::repr(array.attr("shape")).cast<std::string>());
  }
  if (array.shape(0) < 1 || array.shape(1) < 1) vt::raise(ErrorKind::Value, "height and width must be > 0");
  // Samples must be adjacent within a pixel and pixels within a row, but rows may have a gap
  // between them. A crop 100 pixels wide cut from a frame 1920 wide has strides 5760, 3 and 1 and
  // is used without a copy; its mirror image has a pixel stride of -3 and is copied.
  bool readable = array.strides(2) == 1 && array.strides(1) == 3 && array.strides(0) >= 3 * array.shape(1);
  if (!readable) array = call_python(np.attr("ascontiguousarray"), array);
  return array;
}

}  // namespace

SinglePassReader::SinglePassReader(const Generation& generation, const std::optional<std::string>& model_name,
                                   const std::optional<std::string>& region,
                                   const std::optional<std::string>& backend)
    : generation_(generation), py_(std::make_unique<PythonState>()) {
  model_name_ = model_name.value_or("");
  // Stored before loading because download_and_load_model takes the region from here once the
  // config is known.
  current_region_.store(std::make_shared<const std::string>(
      region ? region_code(*region, generation_.rules) : std::string(kUniversal)));
  backend_ = backend;
  initialized_ = false;
  verbose_ = env::verbosity();
  // Raises the error Python gives when startswith is called on None.
  if (!model_name) throw py::attribute_error("'NoneType' object has no attribute 'startswith'");
  if (!generation_.accepts(model_name_)) vt::raise(ErrorKind::Value, "Invalid model: " + model_name_);
  if (verbose_ >= 1) print(std::string(generation_.construct_line) + model_name_ + ", region: " + text_or_none(region));
  // During construction a virtual call reaches this class's own version, so an override in a
  // derived class does not take part in this load.
  download_and_load_model(model_name_);
}

// Defined here because the unique_ptr needs the complete PythonState to destroy it.
SinglePassReader::~SinglePassReader() = default;

void SinglePassReader::print(const std::string& message) const { print_reader_line(generation_, message); }

void SinglePassReader::download_and_load_model(const std::string& model_name) {
  const std::string name = drop_prefix(model_name, generation_.name_prefix);
  // Any failure in this block, an unknown region included, leaves as one Runtime error with the
  // generation's load text. Interrupts are checked first so that they are not turned into a load
  // failure.
  try {
    auto start = std::chrono::steady_clock::now();
    if (verbose_ >= 1) print("Downloading: " + name);
    py::object download = py::module_::import(kStoreModule).attr(std::string(generation_.store_operation).c_str());
    py::object paths = download(name);
    // The result must be a real list: the model path first, the config path second. A tuple of two
    // paths is refused.
    if (!PyList_Check(paths.ptr()) || py::len(paths) != 2) vt::raise(ErrorKind::Value, "the store gave no two paths");
    py::list pair = paths;
    if (!py::isinstance<py::str>(pair[0]) || !py::isinstance<py::str>(pair[1])) {
      vt::raise(ErrorKind::Type, "the store's paths are not text");
    }
    if (verbose_ >= 1) print("Downloaded in " + seconds_text(start) + "s");

    py_->model_data = read_file_bytes(pair[0].cast<std::string>());
    if (py::len(py_->model_data) == 0) vt::raise(ErrorKind::Value, "the model file is empty");
    std::string config_text = py::bytes(read_file_bytes(pair[1].cast<std::string>()));
    if (config_text.empty()) vt::raise(ErrorKind::Value, "the ReaderConfig file is empty");
    // The mappings are normalised by the same rules as region words, so their codes can be
    // compared directly in set_region_internal.
    config_ = parse_reader_config(config_text, generation_.rules);

    // Passes the stored code as if it were a word, which works because codes resolve to
    // themselves. The parameter holds its own copy, so storing a new region during the call does
    // not affect it.
    set_region_internal(*current_region_.load());

    if (verbose_ >= 1) print("Initializing runtime...");
    // Restarts the clock so that the second timing covers the session alone.
    start = std::chrono::steady_clock::now();
    initialize_backend();
    if (verbose_ >= 1) print("Ready in " + seconds_text(start) + "s");
    // Set last, so the flag stays off if any step above throws.
    initialized_ = true;
  } catch (...) {
    vt::rethrow_if_interrupt();
    vt::raise(ErrorKind::Runtime, std::string(generation_.load_failure));
  }
}

// Ends in one of three ways: all ids for "univ", the mapped ids for a known code, or, for an
// unknown code, an error or a fallback to "univ" depending on the generation. Needs config_ to be
// filled.
void SinglePassReader::set_region_internal(const std::optional<std::string>& word) {
  const std::string code = word ? region_code(*word, generation_.rules) : std::string(kUniversal);
  const std::size_t vocab_size = config_.vocab.size();
  // Decided before the mappings are searched, so an entry of that name in the config has no effect
  // here.
  if (code == kUniversal) {
    current_region_.store(std::make_shared<const std::string>(kUniversal));
    allowed_ids_.store(every_id(vocab_size));
    if (verbose_ >= 1) print("Region set to: univ (all " + std::to_string(vocab_size) + " chars)");
    return;
  }
  const IdList* ids = find_mapping(config_.national_mappings, code);
  if (ids) {
    current_region_.store(std::make_shared<const std::string>(code));
    allowed_ids_.store(*ids);
    if (verbose_ >= 1) {
      // v14/v15 show the caller's word, v16 the code it resolved to.
      const std::string& shown = generation_.falls_back_to_universal ? code : *word;
      print("Region set to: " + shown + " (" + std::to_string(ids->size()) + " chars)");
    }
    return;
  }
  // Raises before anything is stored, so the previous region and its ids stay active.
  if (!generation_.falls_back_to_universal) {
    auto valid = mapping_codes(config_.national_mappings);
    // Added by hand because "univ" is accepted without a mapping entry.
    valid.emplace_back(kUniversal);
    vt::raise(ErrorKind::Value, "Invalid region: " + *word + ". Valid: " + quoted_list(valid));
  }
  const std::string message = std::string(generation_.tag) + "Region '" + *word + "' (resolved: '" + code +
                              "') not available in this model. Falling back to 'univ' (all " +
                              std::to_string(vocab_size) + " chars). Available: " +
                              quoted_list(available_regions());
  {
    // The whole text, NULs included: warnings.warn() as the C API's PyErr_WarnEx() issues it,
    // which would end the text at the first NUL.
    vt::GilAcquire gil;
    // Issued before the stores below: if the host's filters turn warnings into errors, this throws
    // and the earlier region stays in force. Stack level 2 attributes the warning to the caller's
    // frame.
    py::module_::import("_warnings").attr("warn")(py::str(message), py::handle(PyExc_UserWarning), 2);
  }
  current_region_.store(std::make_shared<const std::string>(kUniversal));
  allowed_ids_.store(every_id(vocab_size));
}

// Needs model_data to be read already. Provider choice combines the requested backend with what
// the installed runtime offers.
void SinglePassReader::initialize_backend() {
  py::module_ ort = py::module_::import("onnxruntime");
  py::object available = ort.attr("get_available_providers")();
  if (!PyList_Check(available.ptr())) vt::raise(ErrorKind::Type, "the provider list is not a list");
  auto providers = single_pass_providers(backend_, available.cast<std::vector<std::string>>());
  py_->session = vt::onnx::make_session(py_->model_data, py::cast(providers));
  if (verbose_ >= 1) {
    // Asks the session itself, so the log shows the provider in use and not just the one
    // requested.
    py::list used = py_->session.attr("get_providers")();
    print("Backend: " + text_or_none(backend_) + ", Provider: " + py::str(used[0]).cast<std::string>());
  }
}

void SinglePassReader::set_region(const std::optional<std::string>& region) {
  if (!initialized_) vt::raise(ErrorKind::Runtime, "Not initialized");
  set_region_internal(region);
}

// The loaded pointer keeps the string alive while it is copied, even if another thread stores a
// new region meanwhile.
std::string SinglePassReader::current_region() const { return *current_region_.load(); }

std::vector<std::string> SinglePassReader::available_regions() const {
  return vt::reader::available_regions(config_.national_mappings);
}

py::object SinglePassReader::predict(const py::object& images) {
  if (!initialized_) vt::raise(ErrorKind::Runtime, "Not initialized");
  py::module_ np = py::module_::import("numpy");
  auto as_tuple = [](const Reading& r) { return py::make_tuple(r.first, r.second); };
  // An array counts as one image whatever its rank, so a stacked four-dimensional batch is refused
  // later by the shape check. Several crops must come as a list.
  if (py::isinstance(images, np.attr("ndarray"))) return as_tuple(predict_batch({images}).front());
  if (PyList_Check(images.ptr())) {
    std::vector<py::object> batch;
    // Takes a reference to each item, so the batch no longer depends on the caller's list.
    for (auto item : py::list(images)) batch.push_back(py::reinterpret_borrow<py::object>(item));
    py::list readings;
    // An empty list returns an empty list without running the model.
    if (batch.empty()) return readings;
    for (const auto& r : predict_batch(batch)) readings.append(as_tuple(r));
    return readings;
  }
  py::object array;
  // Whatever is neither an array nor a list, a tuple for example, is converted as one image. A
  // failed conversion becomes "Invalid input", except for an interrupt, which is passed on.
  try {
    array = call_python(np.attr("asarray"), images);
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
    vt::raise(ErrorKind::Value, "Invalid input");
  }
  return as_tuple(predict_batch({array}).front());
}

std::vector<Reading> SinglePassReader::predict_batch(const std::vector<py::object>& images) {
  py::object batch = preprocess_batch(images);
  py::object output = run_inference(batch);
  py::module_ np = py::module_::import("numpy");
  // Our own float32 copy only when the model's output is of another kind; probabilities are
  // computed in place.
  py::array_t<float> logits =
      call_python(np.attr("require"), output, np.attr("float32"), py::make_tuple("C", "W"));
  // The axes are crops, text positions and vocabulary entries.
  if (logits.ndim() != 3) vt::raise(ErrorKind::Value, "the reader model's output is not (n, T, V)");
  const auto n = images.size();
  // Extra rows are tolerated and ignored: softmax and decoding cover the first n.
  if (static_cast<std::size_t>(logits.shape(0)) < n) {
    vt::raise(ErrorKind::Index, "the reader model gave fewer rows than crops");
  }
  const auto T = static_cast<std::size_t>(logits.shape(1));
  const auto V = static_cast<std::size_t>(logits.shape(2));
  float* data = logits.mutable_data();
  // Treats each position as a row. Two crops with 10 positions and 40 entries make 20 rows of 40,
  // and the second crop starts at offset 400. This runs before the lock is released because the
  // exponential comes from the array library.
  softmax(data, n * T, V);
  // Sized in advance so that the loop assigns into existing slots.
  std::vector<Reading> readings(n);
  // Decoding must touch no Python object here, and that holds for overrides of postprocess_single
  // and decode_indices too.
  without_gil([&] {
    for (std::size_t i = 0; i < n; ++i) readings[i] = postprocess_single(data + i * T * V, T, V);
  });
  return readings;
}

py::object SinglePassReader::preprocess_batch(const std::vector<py::object>& images) {
  const int H = config_.input_height;
  const int W = config_.input_width;
  // The views below point into these arrays, which must therefore live until resampling is done.
  std::vector<py::array> arrays;
  arrays.reserve(images.size());
  for (const auto& image : images) arrays.push_back(image_array(image));

  resample::Normalization norm;
  norm.reverse_channels = true;
  // 255 is the largest 8-bit value, so dividing by it brings samples into the range 0 to 1.
  norm.divisor = 255.0f;
  if (generation_.normalizes_input) {
    norm.mean = per_channel(config_.mean, "mean");
    norm.std = per_channel(config_.std, "std");
  }
  std::vector<resample::ImageView> views;
  views.reserve(arrays.size());
  for (const auto& a : arrays) {
    // Width comes before height, the reverse of the array's shape. Passing the row stride lets
    // crops with gaps between rows be read in place.
    views.push_back({static_cast<const std::uint8_t*>(a.data()), static_cast<int>(a.shape(1)),
                     static_cast<int>(a.shape(0)), 3, static_cast<std::ptrdiff_t>(a.strides(0))});
  }
  const auto n = static_cast<py::ssize_t>(images.size());
  py::array_t<float> batch({n, py::ssize_t{3}, py::ssize_t{H}, py::ssize_t{W}});
  float* out = batch.mutable_data();
  // Floats per crop, multiplied as size_t from the first factor on. An input of 32 by 128 gives
  // 12288, so crop i starts at i times 12288.
  const std::size_t plane = std::size_t{3} * H * W;
  // One thread per call: callers such as the server already read several images at once, and
  // the inference session has its own thread pool.
  without_gil([&] {
    for (std::size_t i = 0; i < views.size(); ++i) resample::resize_to_chw(views[i], W, H, norm, out + i * plane, 1);
  });
  return batch;
}

py::object SinglePassReader::run_inference(const py::object& batch) {
  return vt::onnx::run_first_output(py_->session, batch);
}

void SinglePassReader::softmax(float* rows, std::size_t count, std::size_t width) const {
  softmax_rows(rows, count, width, numpy_exp());
}

// Takes the text and the confidence from the same decoding pass, restricted to the ids of the
// active region.
Reading SinglePassReader::postprocess_single(const float* probs, std::size_t T, std::size_t V) const {
  DecodedIds decoded = decode_positions(probs, T, V, allowed_ids_);
  return {decode_indices(decoded.kept), confidence_percent(decoded.confidence)};
}

std::string SinglePassReader::decode_indices(const IdList& ids) const { return join_vocab(ids, config_.vocab); }

void print_reader_line(const Generation& generation, const std::string& message) {
  console::print_tagged(generation.colour, generation.tag, message);
}

void print_factory_banner(const Generation& generation, const std::string& model, const std::string& region,
                          const std::string& backend) {
  // Reads the verbosity at the call, since it has no reader whose stored value it could use.
  if (env::verbosity() < 1) return;
  print_reader_line(generation, std::string(generation.banner));
  print_reader_line(generation, "Model: " + model + ", Region: " + region + ", Backend: " + backend);
}

}  // namespace vt::reader
