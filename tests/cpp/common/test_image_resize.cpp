/*
 * Checks that resize_lanczos keeps a flat colour exact when shrinking, reducing to one pixel and
 * enlarging, which holds only if the filter weights stay normalised, at the borders too.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "common/image_resize.hpp"

TEST(ResizeLanczos, KeepsTypeAndFlatColourInBothDirections) {
  const cv::Mat flat(90, 160, CV_8UC3, cv::Scalar(10, 128, 250));
  for (const auto& size : {cv::Size(64, 36), cv::Size(1, 1), cv::Size(321, 181)}) {
    const cv::Mat out = vt::image::resize_lanczos(flat, size.width, size.height);
    EXPECT_EQ(out.size(), size);
    EXPECT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(out, cv::Mat(size, CV_8UC3, cv::Scalar(10, 128, 250)), cv::NORM_INF), 0.0);
  }
}
