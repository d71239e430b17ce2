/*
 * Makes a picture small enough to upload, first by limiting its long side, then by lowering the
 * JPEG quality, and last by shrinking it again. jpeg_from_encoded applies this to large encoded
 * files, and bgr_from_pixels builds a BGR matrix from raw pixels.
 */
#include "vehicle/cloud_image.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/image_codec.hpp"
#include "common/image_resize.hpp"

namespace vt::vehicle {

std::string encode_jpeg(const cv::Mat& bgr, int quality) {
  auto bytes = image::encode_jpeg(bgr, quality);
  return std::string(bytes.begin(), bytes.end());
}

std::string bounded_jpeg(const cv::Mat& input, const JpegEncoder& encoder) {
  cv::Mat img = input;
  int w = img.cols, h = img.rows;
  int longest = std::max(w, h);
  if (longest > kMaxSide) {
    // A 1280 x 720 picture gets scale 0.5 and becomes 640 x 360.
    double scale = static_cast<double>(kMaxSide) / longest;
    img = image::resize_lanczos(img, static_cast<int>(w * scale), static_cast<int>(h * scale));
  }
  std::string out = encoder(img, kJpegQuality);
  if (out.size() <= kMaxJpegBytes) return out;

  // The lowest quality is the fallback, so best holds something even if no probe fits.
  std::string best = encoder(img, kMinJpegQuality);
  int low = kMinJpegQuality, high = kJpegQuality;
  // The search relies on size growing with quality. The first probe is 52; if it fits, 53 to 70
  // remain, else 35 to 51.
  while (low <= high) {
    int mid = (low + high) / 2;
    std::string probe = encoder(img, mid);
    if (probe.size() <= kMaxJpegBytes) {
      best = std::move(probe);
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (best.size() <= kMaxJpegBytes) return best;

  // Bytes go roughly with area, hence the square root, and 0.9 leaves a margin: 409600 bytes give
  // 0.636, so a side of 640 becomes 407.
  double factor = 0.9 * std::sqrt(static_cast<double>(kMaxJpegBytes) / static_cast<double>(best.size()));
  int nw = std::max(1, static_cast<int>(img.cols * factor));
  int nh = std::max(1, static_cast<int>(img.rows * factor));
  img = image::resize_lanczos(img, nw, nh);
  out = encoder(img, kJpegQuality);
  if (out.size() > kMaxJpegBytes) out = encoder(img, kMinJpegQuality);
  return out;
}

std::string jpeg_from_encoded(std::string_view bytes) {
  if (bytes.size() <= kMaxPassthroughBytes) return std::string(bytes);
  try {
    return bounded_jpeg(image::decode_bytes(bytes));
  } catch (const std::exception&) {
    // CloudClient::enrich reports an empty JPEG as "Invalid image".
    return {};
  }
}

cv::Mat bgr_from_pixels(const std::uint8_t* data, int height, int width, int channels) {
  if (height <= 0 || width <= 0) return {};
  auto* pixels = const_cast<std::uint8_t*>(data);
  cv::Mat out;
  switch (channels) {
    case 1:
      cv::cvtColor(cv::Mat(height, width, CV_8UC1, pixels), out, cv::COLOR_GRAY2BGR);
      return out;
    case 2: {
      cv::Mat grey;
      cv::extractChannel(cv::Mat(height, width, CV_8UC2, pixels), grey, 0);
      cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
      return out;
    }
    case 3:
      return cv::Mat(height, width, CV_8UC3, pixels);  // shares the caller's pixels
    case 4:
      cv::cvtColor(cv::Mat(height, width, CV_8UC4, pixels), out, cv::COLOR_RGBA2BGR);
      return out;
    default:
      return {};
  }
}

}  // namespace vt::vehicle
