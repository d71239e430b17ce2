#pragma once
// Resizing with OpenCV's Lanczos filter (8x8 neighbourhood), for pictures that are sent on
// rather than fed to a model. Touches no Python object: callers may release the GIL around it.
#include <opencv2/core.hpp>

namespace vt::image {

// `image` resized to width x height (both at least 1).
cv::Mat resize_lanczos(const cv::Mat& image, int width, int height);

}  // namespace vt::image
