#pragma once
// Images between Python and C++: numpy arrays <-> cv::Mat without copies where the layout
// allows, and Pillow images -> blue-green-red numpy arrays. pybind11 glue: include only from
// files that already use pybind11. Every function here needs the GIL held by the caller.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace vt::pyimg {

// A cv::Mat header over the pixels of an 8-bit array of shape H x W (grey) or H x W x C
// (C = 1 to 4), without copying. The pixels of a row must be packed (the last axis and, for
// three axes, the second one contiguous); rows may be strided, as in a slice of a larger
// image. The Mat is valid only while `array` lives and must not be resized.
// Throws vt::Error(Type) for another element type, vt::Error(Value) for another shape or layout.
cv::Mat mat_view(const pybind11::array& array);

// True when mat_view() would accept the array.
bool is_mat_viewable(const pybind11::array& array);

// A numpy array over the Mat's pixels, without copying: the array keeps the Mat's buffer
// alive (by holding a reference to it) for as long as the array lives. One channel gives
// shape H x W, more give H x W x C. Only 8-bit Mats are supported (vt::Error(Value) otherwise).
pybind11::array to_array(cv::Mat mat);

// A new C-contiguous H x W x 3 uint8 array with the channels of a Pillow image in
// blue-green-red order. An image whose mode is not "RGB" is first converted by Pillow's own
// img.convert("RGB") (palette, grey, alpha, 16-bit, CMYK ...); the channel reversal runs in
// C++ with the GIL released. Errors of Pillow (for example a value that is no image) pass on.
pybind11::array pil_to_bgr(pybind11::handle pil_image);

// The same picture as a cv::Mat of its own.
cv::Mat pil_to_bgr_mat(pybind11::handle pil_image);

}  // namespace vt::pyimg
