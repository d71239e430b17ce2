#pragma once
// A single-pass plate text reader (generations v14, v15 and v16): one ONNX model reads a batch
// of plate crops in one run; decoding is restricted to the ids of the active region.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/allowed_ids.hpp"
#include "reader/generation.hpp"
#include "reader/reader_config.hpp"

namespace pybind11 {
class object;
class list;
}  // namespace pybind11

namespace vt::reader {

using Reading = std::pair<std::string, int>;

class SinglePassReader {
 public:
  // Checks the name, fetches the model and its ReaderConfig from the model store, applies the
  // region (none means "univ") and creates the inference session. The GIL must be held.
  SinglePassReader(const Generation& generation, const std::optional<std::string>& model_name,
                   const std::optional<std::string>& region, const std::optional<std::string>& backend);
  virtual ~SinglePassReader();
  SinglePassReader(const SinglePassReader&) = delete;
  SinglePassReader& operator=(const SinglePassReader&) = delete;

  // One image (an array, or anything convertible to one) gives a (text, confidence) tuple; a
  // list gives a list of them, read in one model run.
  pybind11::object predict(const pybind11::object& images);

  // Switches the region; none means "univ".
  void set_region(const std::optional<std::string>& region);

  std::string current_region() const;
  std::vector<std::string> available_regions() const;

  const Generation& generation() const { return generation_; }

 protected:
  virtual void download_and_load_model(const std::string& model_name);
  virtual void set_region_internal(const std::optional<std::string>& region);
  virtual void initialize_backend();
  virtual std::vector<Reading> predict_batch(const std::vector<pybind11::object>& images);
  virtual pybind11::object preprocess_batch(const std::vector<pybind11::object>& images);
  virtual pybind11::object run_inference(const pybind11::object& batch);
  // One crop's (T, V) probabilities decoded into a reading; needs no GIL.
  virtual Reading postprocess_single(const float* probs, std::size_t T, std::size_t V) const;
  // Softmax of `count` rows of `width` scores each, in place (one array-library call per batch).
  virtual void softmax(float* rows, std::size_t count, std::size_t width) const;
  virtual std::string decode_indices(const IdList& ids) const;

  void print(const std::string& message) const;

 private:
  struct PythonState;

  const Generation& generation_;
  std::string model_name_;
  std::atomic<std::shared_ptr<const std::string>> current_region_;
  std::optional<std::string> backend_;
  ReaderConfig config_;
  AllowedIds allowed_ids_;
  std::int32_t verbose_ = 0;
  bool initialized_ = false;
  std::unique_ptr<PythonState> py_;  // session and model bytes
};

// The factory's first two lines, when VANTREL_VERBOSE is 1 or more (arguments in text form).
void print_factory_banner(const Generation& generation, const std::string& model, const std::string& region,
                          const std::string& backend);

// The module's console function: colour, tag, message, reset, line end.
void print_reader_line(const Generation& generation, const std::string& message);

}  // namespace vt::reader
