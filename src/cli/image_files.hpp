#pragma once
// Image files and arrays for `read --output`: blue-green-red 8-bit pictures.
#include <filesystem>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vt::cli {

// Decodes an image file into a 3-channel blue-green-red picture (no EXIF rotation).
cv::Mat read_image_bgr(const std::filesystem::path& path);

// A copy of an 8-bit height x width x 3 array; another shape is a ValueError.
cv::Mat mat_from_array(pybind11::handle array);

}  // namespace vt::cli
