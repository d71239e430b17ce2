#pragma once
// Images handed in from Python (pybind11 glue for the vehicle-attribute bindings).
#include <string>

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace vt::vehicle {

// The cloud upload for bytes, an image-library object or an array; "" when unusable.
std::string upload_jpeg_from_python(pybind11::handle image);

// A BGR view of an H x W x 3 uint8 array (made contiguous first; `keep` holds the pixels).
// Throws Value for any other array.
cv::Mat bgr_view(pybind11::handle image, pybind11::object& keep);

// A BGR image from an image-library object (converted to RGB by the library) or from an
// array taken as BGR.
cv::Mat bgr_from_picture(pybind11::handle image, pybind11::object& keep);

// bgr_from_picture(image) as JPEG at `quality`, encoded without the GIL.
std::string jpeg_from_picture(pybind11::handle image, int quality);

}  // namespace vt::vehicle
