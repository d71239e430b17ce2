#pragma once
// The vehicle crop around a plate box, and the shrinking of pictures sent to the model.
#include <vector>

#include <opencv2/core.hpp>

namespace vt::vehicle {

// Widens the plate box (fractions of the picture) by expand10 / 10 of its own size on each side,
// clips it to the picture and scales the crop so that its long side is target_long (Lanczos).
// The whole picture when the clipped box is empty. Throws Index for fewer than four numbers.
cv::Mat expand_crop(const cv::Mat& picture, const std::vector<double>& ltrb, int expand10,
                    int target_long);

// The picture scaled down so that its long side is at most target_long (unchanged otherwise).
cv::Mat shrink_to_long(const cv::Mat& picture, int target_long);

}  // namespace vt::vehicle
