/*
 * Runs an encoder/decoder pair of ONNX models to turn an image into text and a whole-number
 * confidence. Construction parses the configuration, builds the Python tokenizer and image
 * processor, and opens both sessions. A prediction encodes the image once, then calls the decoder
 * repeatedly on the growing id sequence, either taking the likeliest id each time or keeping
 * several beams, and finally has the tokenizer decode the ids. The Python objects sit in one
 * shared set of fields that are read again on each prediction, so replacing one affects later
 * calls.
 */
#include "reader/first_gen_engine.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/onnx_session.hpp"
#include "common/py_call.hpp"
#include "reader/beam_search.hpp"
#include "reader/dot_map.hpp"
#include "reader/file_bytes.hpp"
#include "reader/first_gen_lines.hpp"
#include "reader/numpy_exp.hpp"
#include "reader/providers.hpp"
#include "reader/softmax.hpp"
#include "common/py_json.hpp"
#include "common/yaml_text.hpp"

namespace py = pybind11;

namespace vt::reader {

// Each field starts as None and is filled by the constructor; get and set expose the same objects.
struct FirstGenEngine::Fields {
  py::object cfg = py::none();
  py::object custom_tokenizer = py::none();
  py::object feature_extractor2 = py::none();
  py::object encoder_session = py::none();
  py::object decoder_session = py::none();
};

// The per-image results that stay the same for the whole decoding loop: the encoder's output, fed
// to each decoder call, and the id that starts a sequence.
struct FirstGenEngine::Prepared {
  py::object encoder_states;
  std::int64_t start_id;
};

namespace {

constexpr const char* kTokenizerModule = "vantrel_anpr.tokenizer";
constexpr const char* kImageProcessorModule = "vantrel_anpr.image_processor";

[[noreturn]] void fail(const char* code) { vt::raise(ErrorKind::Exception, code); }

bool is_bytes_like(const py::handle& value) { return PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()); }

py::object none_as_empty(const py::object& value) { return value.is_none() ? py::bytes("") : value; }

// bytes or bytearray content as bytes.
py::bytes as_bytes(const py::handle& value) {
  // Exact bytes come back as the same object with a new reference, while a bytearray is copied, so
  // later changes to it have no effect.
  auto bytes = py::reinterpret_steal<py::bytes>(PyBytes_FromObject(value.ptr()));
  if (!bytes) throw py::error_already_set();
  return bytes;
}

// A Python int (not a float or other number) within the 32-bit range.
std::int64_t integer(const py::handle& value, std::int64_t low, std::int64_t high, const char* what) {
  // bool is a subclass of int in Python, so True passes here as 1; floats and numpy integers do
  // not.
  if (!PyLong_Check(value.ptr())) vt::raise(ErrorKind::Type, std::string(what) + " is not an integer");
  int overflow = 0;
  // A number too large for long long sets the flag without raising a Python exception, so there is
  // no pending error to clear.
  long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow || n < low || n > high) vt::raise(ErrorKind::Value, std::string(what) + " is out of range");
  return n;
}

std::int64_t int32_value(const py::handle& value, const char* what) {
  return integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), what);
}

py::array_t<std::int64_t> id_matrix(const std::vector<std::int64_t>& ids) {
  // The decoder is fed a batch of one: three ids become an array of shape (1, 3).
  py::array_t<std::int64_t> matrix({py::ssize_t{1}, static_cast<py::ssize_t>(ids.size())});
  std::copy(ids.begin(), ids.end(), matrix.mutable_data());
  return matrix;
}

// The decoded text: a str, or None returned as it is; anything else is a failure.
py::object checked_text(const py::object& text) {
  if (!text.is_none() && !PyUnicode_Check(text.ptr())) vt::raise(ErrorKind::Type, "decode() gave no text");
  return text;
}

}  // namespace

FirstGenEngine::FirstGenEngine(const py::object& cfg, const py::object& feature_extractor_cfg,
                               const py::object& encoder, const py::object& decoder, int verbose)
    : fields_(std::make_unique<Fields>()) {
  // The configuration comes first because the tokenizer is built from it. Errors from the steps
  // before load_model reach the caller unchanged, whereas load_model reports its own failures
  // under a single code.
  fields_->cfg = load_yaml(none_as_empty(cfg));
  py::object vocab_items = fields_->cfg[py::str("VoCab")];
  // Makes a new list from whatever iterable the document holds, so the tokenizer does not share
  // the configuration's own list.
  auto vocab = py::reinterpret_steal<py::list>(PySequence_List(vocab_items.ptr()));
  if (!vocab) throw py::error_already_set();
  py::object max_len = fields_->cfg[py::str("max_seq_length")];
  fields_->custom_tokenizer = py::module_::import(kTokenizerModule)
                                  .attr("CustomTokenizer")(py::arg("vocab") = vocab, py::arg("max_len") = max_len);
  py::object processor_cfg = load_yaml(none_as_empty(feature_extractor_cfg));
  fields_->feature_extractor2 = py::module_::import(kImageProcessorModule).attr("CustomImageProcessor")(processor_cfg);

  auto start = std::chrono::steady_clock::now();
  if (verbose >= 1) print_ocr_line("Loading encoder/decoder models...");
  py::tuple sessions = load_model(none_as_empty(encoder), none_as_empty(decoder));
  fields_->encoder_session = sessions[0];
  fields_->decoder_session = sessions[1];
  if (verbose >= 1) print_ocr_line("Models loaded in " + seconds_text(start) + " seconds");
}

FirstGenEngine::~FirstGenEngine() = default;

// A str is taken as a path and read as UTF-8, while bytes or a bytearray are taken as the YAML
// text itself. Text passed as a str would therefore be looked up as a file name.
py::object FirstGenEngine::load_yaml(const py::object& source) {
  std::string text;
  if (source.is_none()) {
    text = "";
  } else if (PyUnicode_Check(source.ptr())) {
    py::object file = py::module_::import("builtins").attr("open")(source, "r", py::arg("encoding") = "utf-8");
    py::object content;
    // The file is closed on both paths, so a failed read or a decoding error does not leave it
    // open.
    try {
      content = file.attr("read")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    text = content.cast<std::string>();
  } else if (is_bytes_like(source)) {
    text = as_bytes(source).cast<std::string>();
  } else {
    fail("INVALID_CONFIG_TYPE");
  }
  return make_dot_map(vt::json::to_python(vt::yaml::parse_yaml(text)));
}

// Returns the two sessions without storing them; the constructor puts them into the fields. A str
// source is a model path, bytes are the model itself.
py::tuple FirstGenEngine::load_model(const py::object& encoder, const py::object& decoder) {
  try {
    py::module_ ort = py::module_::import("onnxruntime");
    auto providers = present_providers(ort.attr("get_available_providers")().cast<std::vector<std::string>>());
    auto session = [&](const py::object& source) {
      py::object model = none_as_empty(source);
      // Converted first because the check below accepts only str and bytes.
      if (PyByteArray_Check(model.ptr())) model = as_bytes(model);
      if (!PyUnicode_Check(model.ptr()) && !PyBytes_Check(model.ptr())) {
        vt::raise(ErrorKind::Type, "a model must be a path or bytes");
      }
      return vt::onnx::make_plain_session(model, py::cast(providers));
    };
    py::object encoder_session = session(encoder);
    py::object decoder_session = session(decoder);
    return py::make_tuple(encoder_session, decoder_session);
  } catch (...) {
    // Interrupts must pass through unchanged; any other failure, from the import to the second
    // session, is replaced by the one code.
    vt::rethrow_if_interrupt();
    fail("MODEL_LOAD_FAILED");
  }
}

// Takes the scores by value so that they can be normalised in place, as a single row, without
// touching the caller's data.
std::vector<float> FirstGenEngine::softmax(std::vector<float> scores) {
  softmax_rows(scores.data(), 1, scores.size(), numpy_exp());
  return scores;
}

FirstGenEngine::Prepared FirstGenEngine::prepare(const py::object& image) const {
  py::object features = call_python(fields_->feature_extractor2, image);
  if (!PyDict_CheckExact(features.ptr())) vt::raise(ErrorKind::Type, "the image processor gave no dict");
  // Takes the first image's array out of the processor's batch; the batch axis is added again
  // below, once the array has been checked.
  py::object pixels = features[py::str("pixel_values")][py::int_(0)];
  py::module_ np = py::module_::import("numpy");
  if (!py::isinstance(pixels, np.attr("ndarray"))) vt::raise(ErrorKind::Type, "pixel_values[0] is not an array");
  py::array array = pixels;
  if (array.ndim() != 3 || array.dtype().char_() != 'f') {
    vt::raise(ErrorKind::Type, "pixel_values[0] is not a 3-dimensional float32 array");
  }
  // Indexing with (None, ...) puts an axis of length 1 in front, so (3, 224, 224) becomes (1, 3,
  // 224, 224).
  py::object batch = array[py::make_tuple(py::none(), py::ellipsis())];
  py::dict feed;
  feed["pixel_values"] = batch;
  py::object states = vt::onnx::run(fields_->encoder_session, py::none(), feed)[py::int_(0)];
  std::int64_t start = int32_value(fields_->custom_tokenizer.attr("bos_token_id"), "bos_token_id");
  return {states, start};
}

// Returns the probabilities of the id that follows `ids`. The whole sequence is sent on each call
// and no decoder state is kept between calls, so beams can be evaluated in any order.
std::vector<float> FirstGenEngine::decode_step(const py::object& encoder_states,
                                               const std::vector<std::int64_t>& ids) const {
  py::dict feed;
  feed["input_ids"] = id_matrix(ids);
  feed["encoder_hidden_states"] = encoder_states;
  py::object output = vt::onnx::run(fields_->decoder_session, py::none(), feed)[py::int_(0)];
  // Selects batch entry 0 and the last position: an output of shape (1, 5, 40) gives the 40 scores
  // that follow the fifth id.
  py::object last = output[py::make_tuple(0, -1)];
  py::module_ np = py::module_::import("numpy");
  if (!py::isinstance(last, np.attr("ndarray"))) vt::raise(ErrorKind::Type, "the decoder's scores are no array");
  py::array scores = last;
  if (scores.ndim() != 1 || scores.dtype().char_() != 'f') {
    vt::raise(ErrorKind::Type, "the decoder's scores are not a 1-dimensional float32 array");
  }
  // Ensures contiguous memory, copying if the slice has strides; the pointer range below relies on
  // that.
  py::array_t<float, py::array::c_style | py::array::forcecast> row = scores;
  return softmax(std::vector<float>(row.data(), row.data() + row.size()));
}

py::object FirstGenEngine::predict(const py::object& image) {
  // Checked outside the try block, so that this code is not replaced by PROCESSING_FAILED.
  if (image.is_none()) fail("INVALID_INPUT_IMAGE");
  try {
    Prepared prepared = prepare(image);
    // The decoder's input begins with the start id, whereas `generated`, which goes to the
    // tokenizer, leaves it out.
    std::vector<std::int64_t> sequence{prepared.start_id};
    py::list generated;
    float confidence = 1.0f;
    py::object limit = fields_->cfg.attr("max_seq_length");
    const std::int64_t steps = integer(limit, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), "max_seq_length");
    py::object end_id = fields_->custom_tokenizer.attr("eos_token_id");
    // Runs at most max_seq_length times, the start id not counted. With a limit of zero or less
    // nothing is generated and the confidence stays at 1, which is returned as 100.
    for (std::int64_t step = 0; step < steps; ++step) {
      std::vector<float> probs = decode_step(prepared.encoder_states, sequence);
      if (probs.empty()) vt::raise(ErrorKind::Value, "the decoder gave no scores");
      std::size_t idx = argmax(probs.data(), probs.size());
      // The confidence is the product of the chosen probabilities: 0.75 twice gives 0.5625,
      // returned as 56.
      confidence *= probs[idx];
      py::int_ chosen(static_cast<std::int64_t>(idx));
      generated.append(chosen);
      // Compared after appending, so the end id is passed to the tokenizer too and its probability
      // counts towards the confidence.
      if (chosen.equal(end_id)) break;
      sequence.push_back(static_cast<std::int64_t>(idx));
    }
    py::object text = checked_text(call_python(fields_->custom_tokenizer.attr("decode"), generated));
    double percent = static_cast<double>(confidence) * 100.0;
    // Converting NaN to int is undefined behaviour in C++, so it has to be caught before the cast.
    if (std::isnan(percent)) vt::raise(ErrorKind::Value, "the confidence is not a number");
    return py::make_tuple(text, static_cast<int>(std::trunc(percent)));
  } catch (...) {
    vt::rethrow_if_interrupt();
    fail("PROCESSING_FAILED");
  }
}

py::object FirstGenEngine::predict_beam(const py::object& image) {
  if (image.is_none()) fail("INVALID_INPUT_IMAGE");
  try {
    const int width = static_cast<int>(int32_value(fields_->cfg.attr("num_beams"), "num_beams"));
    Prepared prepared = prepare(image);
    const py::object& tokenizer = fields_->custom_tokenizer;
    const int length = static_cast<int>(int32_value(fields_->cfg.attr("max_seq_length"), "max_seq_length"));
    // The constructor rejects a width or length below 1; being inside the try block, that surfaces
    // as PROCESSING_FAILED.
    BeamSearch search(width, length, prepared.start_id,
                      integer(tokenizer.attr("pad_token_id"), std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "pad_token_id"),
                      integer(tokenizer.attr("eos_token_id"), std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), "eos_token_id"));
    // Every step runs the decoder once per beam, finished beams included.
    for (int step = 1; step < length; ++step) {
      search.begin_step();
      for (int b = 0; b < width; ++b) {
        std::vector<float> probs = decode_step(prepared.encoder_states, search.sequence(b));
        // For a finished beam the probabilities do not affect its candidate; only their number is
        // checked against the width.
        search.propose(b, probs.data(), probs.size());
      }
      search.finish_step();
    }
    // Unlike in predict, the ids given to the tokenizer include the start id, and they are passed
    // as a numpy array instead of a list.
    auto best = search.sequence(search.best());
    py::array_t<std::int64_t> ids(static_cast<py::ssize_t>(best.size()));
    std::copy(best.begin(), best.end(), ids.mutable_data());
    py::object text = checked_text(call_python(tokenizer.attr("decode"), ids));
    return py::make_tuple(text, search.best_confidence());
  } catch (...) {
    vt::rethrow_if_interrupt();
    fail("PROCESSING_FAILED");
  }
}

py::object FirstGenEngine::infer_image_to_text(const py::object& image) {
  // A missing image raises a Value error here, before predict can report it with its own code.
  if (image.is_none()) vt::raise(ErrorKind::Value, "Invalid input");
  return predict(image);
}

py::object FirstGenEngine::get(Field field) const {
  switch (field) {
    case Field::Cfg: return fields_->cfg;
    case Field::Tokenizer: return fields_->custom_tokenizer;
    case Field::FeatureExtractor: return fields_->feature_extractor2;
    case Field::EncoderSession: return fields_->encoder_session;
    case Field::DecoderSession: return fields_->decoder_session;
  }
  // Reached only for a value outside the listed enumerators.
  return py::none();
}

// Stores the object without checking its type; an unsuitable one shows up at the next prediction
// that uses it.
void FirstGenEngine::set(Field field, const py::object& value) {
  switch (field) {
    case Field::Cfg: fields_->cfg = value; break;
    case Field::Tokenizer: fields_->custom_tokenizer = value; break;
    case Field::FeatureExtractor: fields_->feature_extractor2 = value; break;
    case Field::EncoderSession: fields_->encoder_session = value; break;
    case Field::DecoderSession: fields_->decoder_session = value; break;
  }
}

}  // namespace vt::reader
