#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/image_codec.hpp"

namespace fs = std::filesystem;

namespace {

cv::Mat pattern(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

vt::ErrorKind kind_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vt::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no vt::Error thrown";
  return vt::ErrorKind::Exception;
}

}  // namespace

TEST(ImageCodec, PngRoundTripIsExact) {
  const cv::Mat image = pattern(17, 23);
  const auto png = vt::image::encode_png(image);
  const cv::Mat decoded = vt::image::decode_bytes(png.data(), png.size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(image, decoded, cv::NORM_INF), 0.0);
}

TEST(ImageCodec, JpegQualityChangesSizeAndDecodesClose) {
  cv::Mat image(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
  const auto high = vt::image::encode_jpeg(pattern(64, 64), 95);
  const auto low = vt::image::encode_jpeg(pattern(64, 64), 10);
  EXPECT_LT(low.size(), high.size());
  const auto flat = vt::image::encode_jpeg(image, 90);
  const cv::Mat decoded = vt::image::decode_bytes(flat.data(), flat.size());
  EXPECT_LE(cv::norm(image, decoded, cv::NORM_INF), 4.0);
}

TEST(ImageCodec, GreyAndAlphaBecomeThreeChannels) {
  cv::Mat grey(5, 7, CV_8UC1, cv::Scalar(9));
  const auto png = vt::image::encode_png(grey);
  const cv::Mat decoded = vt::image::decode_bytes(png.data(), png.size());
  EXPECT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(decoded.at<cv::Vec3b>(2, 3), cv::Vec3b(9, 9, 9));

  cv::Mat bgra(5, 7, CV_8UC4, cv::Scalar(1, 2, 3, 0));
  const auto with_alpha = vt::image::encode_png(bgra);
  const cv::Mat opaque = vt::image::decode_bytes(with_alpha.data(), with_alpha.size());
  EXPECT_EQ(opaque.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));  // alpha dropped, not composited
}

TEST(ImageCodec, FailuresHaveTheirKinds) {
  const std::string garbage = "not an image at all";
  EXPECT_EQ(kind_of([&] { vt::image::decode_bytes(garbage); }), vt::ErrorKind::Value);
  EXPECT_EQ(kind_of([&] { vt::image::decode_bytes(""); }), vt::ErrorKind::Value);
  EXPECT_EQ(kind_of([] { vt::image::decode_file("/no/such/picture.png"); }), vt::ErrorKind::FileNotFound);
  EXPECT_EQ(kind_of([] { vt::image::encode_png(cv::Mat()); }), vt::ErrorKind::Value);
}

TEST(ImageCodec, DecodesFiles) {
  const fs::path path = fs::temp_directory_path() / "vt_codec_test.bmp";
  const cv::Mat image = pattern(8, 9);
  const auto png = vt::image::encode_png(image);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const cv::Mat decoded = vt::image::decode_file(path.string());  // the content decides the format
  fs::remove(path);
  EXPECT_EQ(cv::norm(image, decoded, cv::NORM_INF), 0.0);
}
