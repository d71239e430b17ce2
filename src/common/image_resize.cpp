/*
 * Stretches a picture to an exact size, whatever its proportions.
 */
#include "common/image_resize.hpp"

#include <opencv2/imgproc.hpp>

namespace vt::image {

cv::Mat resize_lanczos(const cv::Mat& image, int width, int height) {
  cv::Mat out;
  // With zero scale factors, OpenCV derives them from the size.
  cv::resize(image, out, cv::Size(width, height), 0, 0, cv::INTER_LANCZOS4);
  return out;
}

}  // namespace vt::image
