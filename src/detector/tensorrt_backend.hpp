#pragma once
// TensorRT back end of the single-pass detectors: a deserialised engine, device buffers of
// fixed size and one CUDA stream, driven through the TensorRT and PyCUDA Python bindings.
// One inference at a time: calls are serialised by a lock that also makes the CUDA context
// current on the calling thread.
#include <mutex>

#include <pybind11/pybind11.h>

#include "detector/single_pass.hpp"

namespace vt::detector {

// The TensorRT state of one detector; the detector class of each generation owns one.
class TensorrtRunner {
 public:
  TensorrtRunner() = default;
  ~TensorrtRunner();
  TensorrtRunner(const TensorrtRunner&) = delete;
  TensorrtRunner& operator=(const TensorrtRunner&) = delete;

  // Set-up from the detector's model bytes and input size.
  void initialize(const SinglePassDetector& detector);
  // One inference: returns a new (1, 50, 5) float32 array.
  pybind11::object run(pybind11::object tensor);

  // Device input buffer size: 1 x 3 x height x width 32-bit floats.
  int input_bytes() const { return input_height_ * input_width_ * 12; }
  static constexpr int kOutputBytes = 1000;  // 50 rows x 5 values x 4 bytes

  pybind11::object engine = pybind11::none();
  pybind11::object context = pybind11::none();
  pybind11::object d_input = pybind11::none();
  pybind11::object d_output = pybind11::none();
  pybind11::object stream = pybind11::none();
  int output_size = 0;

 private:
  void release() noexcept;

  pybind11::object logger_ = pybind11::none();
  pybind11::object runtime_ = pybind11::none();
  pybind11::object cuda_context_ = pybind11::none();
  int input_height_ = 0;
  int input_width_ = 0;
  std::timed_mutex mutex_;
};

}  // namespace vt::detector
