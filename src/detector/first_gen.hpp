#pragma once
// The first-generation plate detector (model families v10, v11, v13): the engine `vt_anpr_d`,
// which reports failures as upper-case codes, and the public class `vt_anpr_detector`, which
// fetches the model by name and turns every code into a short fixed message.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "detector/image_tensor.hpp"

namespace vt::detector {

class FirstGenEngine {
 public:
  // model: bytes, bytearray, a path text, or none (an empty model).
  FirstGenEngine(pybind11::object model, float conf_thres, float iou_thres, pybind11::object version);

  // One detection; image sizes stay with the call, so concurrent calls cannot mix them.
  pybind11::list detect_objects(pybind11::object image);

  float conf_threshold = 0.7f;
  float iou_threshold = 0.5f;

 private:
  struct Decoded {
    std::vector<float> boxes;  // N x 4
    std::vector<float> scores;
    std::vector<std::int64_t> class_ids;
  };

  std::string initialize_model(pybind11::object model);
  bool get_input_details();
  bool load_output_names();
  pybind11::array prepare_input(const pybind11::array& image) const;
  pybind11::list inference(const pybind11::array& tensor) const;
  bool smart_process_output(const pybind11::object& outputs, ImageSize image, Decoded& out) const;
  bool process_v10_v11(const pybind11::object& outputs, ImageSize image, Decoded& out) const;
  bool process_v13(const pybind11::object& outputs, ImageSize image, Decoded& out) const;
  void rescale_boxes(std::vector<float>& boxes, ImageSize image) const;
  void set_default_size();

  pybind11::object session_ = pybind11::none();
  std::vector<std::string> input_names_;
  pybind11::object input_shape_ = pybind11::none();
  std::vector<std::string> output_names_;
  std::int32_t input_height_ = 640;
  std::int32_t input_width_ = 640;
  std::string version_ = "vxx";
  static constexpr std::int32_t kDefaultInputHeight = 640;
  static constexpr std::int32_t kDefaultInputWidth = 640;
};

class FirstGenDetector {
 public:
  FirstGenDetector(pybind11::object model_version, float conf_thres, float iou_thres);
  pybind11::list detector(pybind11::object img);

 private:
  std::unique_ptr<FirstGenEngine> engine_;
};

// The argument checks of `detector(img)` and `detect_objects(image)`: an array of 8-bit values
// with three dimensions, or none.
void check_image_argument(const pybind11::object& value, const char* name);

}  // namespace vt::detector
