/*
 * Validates a numpy image and resamples it into a float tensor with a leading batch dimension of
 * one. The check must come first, because the raw view built afterwards relies on three dimensions
 * of bytes. Python objects are touched only while the GIL is held; the resampler gets plain
 * pointers and numbers.
 */
#include "detector/image_tensor.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt::detector {

ImageSize checked_image_size(const py::array& image, int required_channels) {
  if (!image.dtype().equal(py::dtype::of<std::uint8_t>())) {
    raise(ErrorKind::Value, "image must be an array of 8-bit values, got dtype " +
                                py::str(image.dtype()).cast<std::string>());
  }
  if (image.ndim() != 3) {
    raise(ErrorKind::Value, "image must be a height x width x channels array, got " +
                                std::to_string(image.ndim()) + " dimensions");
  }
  const auto channels = image.shape(2);
  // The 1 to 4 range holds even when a required count is given.
  if ((required_channels && channels != required_channels) || channels < 1 || channels > 4) {
    raise(ErrorKind::Value, "image must have " +
                                (required_channels ? std::to_string(required_channels)
                                                   : std::string("1 to 4")) +
                                " channels, got " + std::to_string(channels));
  }
  if (image.shape(0) < 1 || image.shape(1) < 1) raise(ErrorKind::Value, "image is empty");
  return {static_cast<int>(image.shape(0)), static_cast<int>(image.shape(1))};
}

py::array_t<float> image_to_tensor(const py::array& image, int out_width, int out_height,
                                   const resample::Normalization& norm, int required_channels) {
  checked_image_size(image, required_channels);
  // Pixels must be packed within a row; rows may be apart (a crop of a larger image).
  py::array source = image;
  const auto channels = static_cast<int>(image.shape(2));
  // A crop of a packed three-channel image keeps steps of 1 and 3 and is read in place, whatever
  // its row step. A mirrored or transposed image breaks these steps and is copied into C order
  // first.
  if (image.strides(2) != 1 || image.strides(1) != channels || image.strides(0) <= 0) {
    source = py::array::ensure(image, py::array::c_style);
  }
  resample::ImageView view;
  view.data = static_cast<const std::uint8_t*>(source.data());
  view.height = static_cast<int>(source.shape(0));
  view.width = static_cast<int>(source.shape(1));
  view.channels = channels;
  view.stride = source.strides(0);
  py::array_t<float> tensor({py::ssize_t{1}, py::ssize_t{channels}, py::ssize_t{out_height},
                             py::ssize_t{out_width}});
  // The pointer is taken before the GIL is released, while `source` and `tensor` keep both buffers
  // alive during the resample.
  float* out = tensor.mutable_data();
  without_gil([&] { resample::resize_to_chw(view, out_width, out_height, norm, out); });
  return tensor;
}

}  // namespace vt::detector
