/*
 * Checks the order in which bounded_jpeg tries qualities and sizes to get a picture under
 * kMaxJpegBytes. A fake encoder stands in for the real one: each test sets its length function,
 * runs the call, then reads the recorded qualities and sizes. The picture is first scaled to a
 * long side of 640, then the quality is searched, and a last shrink follows if nothing fits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vehicle/cloud_image.hpp"

namespace vv = vt::vehicle;

namespace {

// An encoder whose output length depends only on the quality; records every call.
struct FakeEncoder {
  std::vector<int> qualities;
  std::vector<cv::Size> sizes;
  std::function<size_t(int quality, cv::Size size)> length;
  vv::JpegEncoder fn() {
    // The returned function holds a pointer to this object, so the FakeEncoder must outlive it,
    // and `length` must be set before the first call.
    return [this](const cv::Mat& img, int q) {
      qualities.push_back(q);
      sizes.push_back(img.size());
      return std::string(length(q, img.size()), 'x');
    };
  }
};

// cv::Mat takes rows before columns, hence h, w; cv::Size has the width first.
cv::Mat picture(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)); }

}  // namespace

TEST(BoundedJpeg, SmallEnoughAtSeventyIsEncodedOnce) {
  FakeEncoder enc;
  enc.length = [](int, cv::Size) { return vv::kMaxJpegBytes; };
  EXPECT_EQ(vv::bounded_jpeg(picture(640, 480), enc.fn()).size(), vv::kMaxJpegBytes);
  EXPECT_EQ(enc.qualities, std::vector<int>({70}));
}

TEST(BoundedJpeg, QualitySearchWhenEveryProbeFits) {
  FakeEncoder enc;
  enc.length = [](int q, cv::Size) { return q == 70 ? vv::kMaxJpegBytes + 1 : size_t(1000 + q); };
  std::string out = vv::bounded_jpeg(picture(640, 480), enc.fn());
  // After 70 and 35 the probes bisect 35..70, moving past each quality that fits: (35+70)/2 = 52,
  // (53+70)/2 = 61, (62+70)/2 = 66, and so on to 70.
  EXPECT_EQ(enc.qualities, std::vector<int>({70, 35, 52, 61, 66, 68, 69, 70}));
  EXPECT_EQ(out.size(), 1069u);  // the best probe is quality 69 (70 was too large)
}

TEST(BoundedJpeg, QualitySearchWhenNoProbeFitsThenLastShrink) {
  FakeEncoder enc;
  enc.length = [](int, cv::Size size) {
    return size.width == 640 ? 2 * vv::kMaxJpegBytes : vv::kMaxJpegBytes + 5;
  };
  std::string out = vv::bounded_jpeg(picture(640, 480), enc.fn());
  // Here each miss lowers the upper end: 52, (35+51)/2 = 43, 38, 36, 35. The final 70 and 35 are
  // made on the shrunk picture.
  EXPECT_EQ(enc.qualities, std::vector<int>({70, 35, 52, 43, 38, 36, 35, 70, 35}));
  EXPECT_EQ(enc.sizes.back(), cv::Size(407, 305));
  EXPECT_EQ(out.size(), vv::kMaxJpegBytes + 5);  // returned whatever its length
}

TEST(BoundedJpeg, LastShrinkStopsAtSeventyWhenItFits) {
  FakeEncoder enc;
  enc.length = [](int, cv::Size size) { return size.width == 640 ? 2 * vv::kMaxJpegBytes : size_t(10); };
  vv::bounded_jpeg(picture(640, 480), enc.fn());
  EXPECT_EQ(enc.qualities.back(), 70);
  EXPECT_EQ(enc.qualities.size(), 8u);
}

TEST(BoundedJpeg, ScalesTheLongSideTo640First) {
  FakeEncoder enc;
  enc.length = [](int, cv::Size) { return size_t(10); };
  vv::bounded_jpeg(picture(4000, 3000), enc.fn());
  EXPECT_EQ(enc.sizes.front(), cv::Size(640, 480));
  vv::bounded_jpeg(picture(641, 100), enc.fn());
  // 100 * 640 / 641 is 99.84, and the short side is cut to 99, not rounded.
  EXPECT_EQ(enc.sizes.back(), cv::Size(640, 99));
}
