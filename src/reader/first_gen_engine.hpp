#pragma once
// The first-generation reader's engine: an image encoder and an autoregressive text decoder,
// with the package's tokenizer and image processor. Failures are general errors whose text is an
// upper-case code ("INVALID_CONFIG_TYPE", "MODEL_LOAD_FAILED", "INVALID_INPUT_IMAGE",
// "PROCESSING_FAILED").
#include <cstdint>
#include <memory>
#include <vector>

namespace pybind11 {
class object;
class tuple;
}  // namespace pybind11

namespace vt::reader {

class FirstGenEngine {
 public:
  // Each data argument is a path (str), the file's content (bytes, bytearray) or None (empty).
  FirstGenEngine(const pybind11::object& cfg, const pybind11::object& feature_extractor_cfg,
                 const pybind11::object& encoder, const pybind11::object& decoder, int verbose);
  ~FirstGenEngine();
  FirstGenEngine(const FirstGenEngine&) = delete;
  FirstGenEngine& operator=(const FirstGenEngine&) = delete;

  // Parses a YAML configuration (path, content or None) into a _DotMap.
  static pybind11::object load_yaml(const pybind11::object& source);
  // Creates the encoder and decoder sessions with every present provider of CUDA, DirectML, CPU.
  static pybind11::tuple load_model(const pybind11::object& encoder, const pybind11::object& decoder);

  // Greedy decoding: (text, confidence 0..100).
  pybind11::object predict(const pybind11::object& image);
  // Beam search: (text, confidence 0..100).
  pybind11::object predict_beam(const pybind11::object& image);
  // predict(), with "Invalid input" (ValueError) for None.
  pybind11::object infer_image_to_text(const pybind11::object& image);

  // Softmax of one row of scores (the array library's arithmetic).
  static std::vector<float> softmax(std::vector<float> scores);

  // Public fields, replaceable by callers (None when deleted).
  enum class Field { Cfg, Tokenizer, FeatureExtractor, EncoderSession, DecoderSession };
  pybind11::object get(Field field) const;
  void set(Field field, const pybind11::object& value);

 private:
  struct Fields;
  struct Prepared;

  Prepared prepare(const pybind11::object& image) const;
  std::vector<float> decode_step(const pybind11::object& encoder_states, const std::vector<std::int64_t>& ids) const;

  std::unique_ptr<Fields> fields_;
};

}  // namespace vt::reader
