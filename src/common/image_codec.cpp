#include "common/image_codec.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.hpp"

namespace vt::image {
namespace {

constexpr int kDecodeFlags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;

std::vector<std::uint8_t> encode(const char* ext, const cv::Mat& image, const std::vector<int>& params) {
  if (image.empty() || image.depth() != CV_8U) raise(ErrorKind::Value, "Cannot encode an empty or non 8-bit image");
  std::vector<std::uint8_t> out;
  bool ok = false;
  try {
    ok = cv::imencode(ext, image, out, params);
  } catch (const cv::Exception& e) {
    raise(ErrorKind::Value, std::string("Image encoding failed: ") + e.what());
  }
  if (!ok) raise(ErrorKind::Value, "Image encoding failed");
  return out;
}

}  // namespace

cv::Mat decode_bytes(const void* data, std::size_t size) {
  cv::Mat decoded;
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    raise(ErrorKind::Value, "Cannot decode image data");
  if (size > 0) {
    // imdecode takes a non-const Mat header; the buffer is only read.
    const cv::Mat buffer(1, static_cast<int>(size), CV_8UC1, const_cast<void*>(data));
    try {
      decoded = cv::imdecode(buffer, kDecodeFlags);
    } catch (const cv::Exception&) {
      decoded.release();
    }
  }
  if (decoded.empty()) raise(ErrorKind::Value, "Cannot decode image data");
  return decoded;
}

cv::Mat decode_file(const std::string& path) {
  const std::filesystem::path file(path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) raise(ErrorKind::FileNotFound, "No such file: " + path);
  if (std::filesystem::is_directory(status)) raise(ErrorKind::OS, "Is a directory: " + path);
  std::vector<char> bytes;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) raise(ErrorKind::OS, "Cannot open file: " + path + " (" + std::strerror(errno) + ")");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) raise(ErrorKind::OS, "Cannot read file: " + path);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    raise(ErrorKind::OS, "Cannot read file: " + path + " (" + e.what() + ")");
  }
  return decode_bytes(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality) {
  return encode(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, quality});
}

std::vector<std::uint8_t> encode_png(const cv::Mat& image, int compression) {
  return encode(".png", image, {cv::IMWRITE_PNG_COMPRESSION, compression});
}

}  // namespace vt::image
