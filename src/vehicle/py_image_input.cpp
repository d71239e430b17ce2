/*
 * Turns bytes, picture objects or arrays from Python into OpenCV images and JPEG data. Python
 * objects are read under the GIL, and encoding runs after it is given up. A returned image may
 * point into a numpy array, so its owner must stay in keep as long as the image is used. The
 * upload path answers unusable input with an empty string, while the view functions raise.
 */
#include "vehicle/py_image_input.hpp"

#include <pybind11/numpy.h>

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/py_image.hpp"
#include "vehicle/cloud_image.hpp"

namespace py = pybind11;

namespace vt::vehicle {

namespace {

bool is_picture(py::handle image) { return py::hasattr(image, "save") && py::hasattr(image, "mode"); }

// The array made C-contiguous; empty unless it holds uint8 values.
py::array contiguous_u8(py::handle value) {
  py::array arr = py::module_::import("numpy").attr("ascontiguousarray")(value);
  // The default array has one dimension, so the callers' ndim tests turn it away.
  if (!arr.dtype().is(py::dtype::of<std::uint8_t>())) return py::array();
  return arr;
}

cv::Mat picture_to_bgr(py::handle image, py::object& keep) {
  py::array bgr = pyimg::pil_to_bgr(image);
  keep = bgr;
  return pyimg::mat_view(bgr);
}

}  // namespace

std::string upload_jpeg_from_python(py::handle image) {
  try {
    if (py::isinstance<py::bytes>(image)) {
      // Copied out of the Python object, so that nothing of Python is touched without the GIL.
      std::string bytes = py::reinterpret_borrow<py::bytes>(image);
      return without_gil([&] { return jpeg_from_encoded(bytes); });
    }
    py::object keep;
    cv::Mat bgr;
    if (is_picture(image)) {
      bgr = picture_to_bgr(image, keep);
    } else if (py::hasattr(image, "shape")) {
      py::array arr = contiguous_u8(image);
      // Two dimensions count as one channel, but an explicit third dimension of 1 is refused.
      if (!arr || arr.ndim() < 2 || arr.ndim() > 3 || (arr.ndim() == 3 && arr.shape(2) == 1)) return {};
      int channels = arr.ndim() == 2 ? 1 : static_cast<int>(arr.shape(2));
      keep = arr;
      bgr = bgr_from_pixels(static_cast<const std::uint8_t*>(arr.data()), static_cast<int>(arr.shape(0)),
                            static_cast<int>(arr.shape(1)), channels);
    } else {
      return {};
    }
    if (bgr.empty()) return {};
    return without_gil([&] { return bounded_jpeg(bgr); });
  } catch (...) {
    // An interrupt goes on to Python; other failures become an empty string.
    rethrow_if_interrupt();
    return {};
  }
}

cv::Mat bgr_view(py::handle image, py::object& keep) {
  if (!py::hasattr(image, "shape")) raise(ErrorKind::Type, "image must be an array");
  py::array arr = contiguous_u8(image);
  if (!arr || arr.ndim() != 3 || arr.shape(2) != 3)
    raise(ErrorKind::Value, "image must be a height x width x 3 array of 8-bit values");
  keep = arr;
  return pyimg::mat_view(arr);
}

cv::Mat bgr_from_picture(py::handle image, py::object& keep) {
  if (is_picture(image)) return picture_to_bgr(image, keep);
  return bgr_view(image, keep);
}

std::string jpeg_from_picture(py::handle image, int quality) {
  py::object keep;
  // keep is declared first and so outlives the view while it is encoded.
  const cv::Mat bgr = bgr_from_picture(image, keep);
  return without_gil([&] { return encode_jpeg(bgr, quality); });
}

}  // namespace vt::vehicle
