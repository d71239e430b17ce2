#pragma once
// Turning a caller's image (a numpy array of height x width x channels bytes) into a model input
// tensor in one resample pass, with the GIL released while the pixels are processed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/resample.hpp"

namespace vt::detector {

// The image's height and width (its first two dimensions).
struct ImageSize {
  int height = 0;
  int width = 0;
};

// Checks that `image` is a numpy uint8 array of height x width x channels (channels 1 to 4,
// or exactly `required_channels` when that is not 0) and returns its size; a ValueError names
// what is wrong otherwise.
ImageSize checked_image_size(const pybind11::array& image, int required_channels);

// Resizes the image to out_width x out_height with the bilinear resampler, normalises it and
// returns a new float32 array of shape (1, channels, out_height, out_width).
pybind11::array_t<float> image_to_tensor(const pybind11::array& image, int out_width,
                                         int out_height, const resample::Normalization& norm,
                                         int required_channels);

}  // namespace vt::detector
