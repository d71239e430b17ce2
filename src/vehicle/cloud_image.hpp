#pragma once
// The JPEG that the cloud client uploads: at most 640 pixels on the long side and, wherever the
// quality search and a last shrink reach it, at most 204800 bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace vt::vehicle {

inline constexpr int kMaxSide = 640;
inline constexpr int kJpegQuality = 70;
inline constexpr int kMinJpegQuality = 35;
inline constexpr std::size_t kMaxJpegBytes = 204800;
inline constexpr std::size_t kMaxPassthroughBytes = 5242880;

// Encodes a BGR image as a JPEG file at one quality.
using JpegEncoder = std::function<std::string(const cv::Mat& bgr, int quality)>;
std::string encode_jpeg(const cv::Mat& bgr, int quality);

// Scales `bgr` down to kMaxSide (Lanczos) and searches the quality as described in the header.
std::string bounded_jpeg(const cv::Mat& bgr, const JpegEncoder& encoder = encode_jpeg);

// Encoded bytes: returned unchanged up to kMaxPassthroughBytes, else decoded and re-encoded.
// Empty when they cannot be decoded.
std::string jpeg_from_encoded(std::string_view bytes);

// A BGR image from packed 8-bit pixels of an array of shape h x w (grey) or h x w x c, read the
// way the image library reads arrays: 3 channels in blue-green-red order, 4 as red-green-blue
// plus alpha, 2 as grey plus alpha. An empty Mat for any other channel count. Three channels
// give a view of `data`, which must outlive the result.
cv::Mat bgr_from_pixels(const std::uint8_t* data, int height, int width, int channels);

}  // namespace vt::vehicle
