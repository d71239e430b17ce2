#pragma once
// The single-pass detectors (v14, v16): the base class with model load, preprocessing and
// post-processing, and the ONNX Runtime back ends. Operations are virtual so that Python
// subclasses (through the binding's trampoline) can replace them.
#include <string>

#include <pybind11/pybind11.h>

#include "detector/generation.hpp"

namespace vt::detector {

class SinglePassDetector {
 public:
  SinglePassDetector(const Generation& gen, const OptText& size, const OptText& resolution,
                     const OptText& backend, const OptText& precision, float conf_thres,
                     float iou_thres);
  virtual ~SinglePassDetector() = default;
  SinglePassDetector(const SinglePassDetector&) = delete;
  SinglePassDetector& operator=(const SinglePassDetector&) = delete;

  // Loads the model whose file stem the constructor computed. Called once, right after the
  // Python object exists, so that overrides of Python subclasses take part in the load.
  void finish_construction();

  virtual void download_and_load_model(pybind11::object model_name);
  virtual void initialize_backend();
  virtual pybind11::object detector(pybind11::object image);
  virtual pybind11::object preprocess(pybind11::object image);
  virtual pybind11::object run_inference(pybind11::object tensor);
  virtual pybind11::object postprocess(pybind11::object output, pybind11::object image_shape);

  const Generation& generation() const { return gen_; }
  // Console line with the generation's colour and tag (always printed; callers check verbose).
  void print(const std::string& message) const;

  pybind11::object session = pybind11::none();
  std::string backend;
  OptText precision;
  OptText resolution;
  int input_height = 0;
  int input_width = 0;
  float conf_threshold = 0.25f;
  float iou_threshold = 0.5f;
  pybind11::bytes model_data;
  bool initialized = false;
  int verbose = 0;

 private:
  const Generation& gen_;
  std::string pending_stem_;
};

// The module's HAS_TENSORRT, read at call time so that it can be changed at run time.
bool module_has_tensorrt(const Generation& gen);

// ONNX Runtime session from model bytes and a provider list; `plain` turns every graph
// optimisation off. Otherwise the options are the runtime's defaults, with its speed settings
// (onnx::make_session).
pybind11::object make_ort_session(const pybind11::bytes& model, const pybind11::list& providers,
                                  bool plain);

enum class OrtProvider { Cpu, Cuda, Dml };

// The ONNX Runtime back ends' set-up: a session from the detector's model bytes with the
// provider's list (CPU last), every graph optimisation off for fp16 models where the
// generation asks for it.
void initialize_ort_backend(SinglePassDetector& detector, OrtProvider provider);

}  // namespace vt::detector
