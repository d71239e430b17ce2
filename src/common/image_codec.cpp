#include "common/image_codec.hpp"

#include <iostream>
#include <limits>
#include <mutex>
#include <streambuf>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.hpp"
#include "common/gif_reader.hpp"
#include "common/image_header.hpp"
#include "common/jpeg_reader.hpp"
#include "common/os_files.hpp"
#include "common/pil_reader.hpp"
#include "common/png_reader.hpp"

namespace vt::image {
namespace {

constexpr int kDecodeFlags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;

// Set while this thread runs the image library.
thread_local bool t_in_codec = false;

// The image library writes some decoder failures straight to std::cerr ("imdecode_(''): can't
// read data: ..."). This filter in front of std::cerr drops what a thread writes while it runs
// the library; every other write passes through unchanged.
class CodecOutputFilter : public std::streambuf {
 public:
  explicit CodecOutputFilter(std::streambuf* target) : target_(target) {}

 protected:
  int overflow(int c) override { return t_in_codec ? traits_type::not_eof(c) : target_->sputc(static_cast<char>(c)); }
  std::streamsize xsputn(const char* s, std::streamsize n) override { return t_in_codec ? n : target_->sputn(s, n); }
  int sync() override { return t_in_codec ? 0 : target_->pubsync(); }

 private:
  std::streambuf* target_;
};

// Keeps the image library's console output (its log lines and the std::cerr writes above) out
// of the product's output while the current thread decodes or encodes.
class QuietCodec {
 public:
  QuietCodec() {
    static std::once_flag once;
    std::call_once(once, [] {
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
      // Never freed: std::cerr may be written to until the very end of the process.
      std::cerr.rdbuf(new CodecOutputFilter(std::cerr.rdbuf()));
    });
    t_in_codec = true;
  }
  ~QuietCodec() { t_in_codec = false; }
  QuietCodec(const QuietCodec&) = delete;
  QuietCodec& operator=(const QuietCodec&) = delete;
};

std::vector<std::uint8_t> encode(const char* ext, const cv::Mat& image, const std::vector<int>& params) {
  if (image.empty() || image.depth() != CV_8U) raise(ErrorKind::Value, "Cannot encode an empty or non 8-bit image");
  std::vector<std::uint8_t> out;
  bool ok = false;
  try {
    QuietCodec quiet;
    ok = cv::imencode(ext, image, out, params);
  } catch (const cv::Exception& e) {
    raise(ErrorKind::Value, std::string("Image encoding failed: ") + e.what());
  }
  if (!ok) raise(ErrorKind::Value, "Image encoding failed");
  return out;
}

}  // namespace

cv::Mat decode_bytes(const void* data, std::size_t size) {
  const std::string_view bytes(static_cast<const char*>(data), size);
  const auto header = read_image_header(bytes);
  if (!header || header->width == 0 || header->height == 0) raise(ErrorKind::Value, "Cannot decode image data");
  check_pixel_limit(header->width, header->height, kMaxImagePixels);
  if (header->format == ImageFormat::Png) return decode_png(bytes, kMaxImagePixels);
  if (header->format == ImageFormat::Jpeg) return decode_jpeg(bytes, kMaxImagePixels);
  if (header->format == ImageFormat::Gif) return decode_gif(bytes, kMaxImagePixels);
  if (read_by_pillow(header->format)) return decode_with_pillow(bytes, header->format, kMaxImagePixels);
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) raise(ErrorKind::Value, "Cannot decode image data");
  cv::Mat decoded;
  // imdecode takes a non-const Mat header; the buffer is only read.
  const cv::Mat buffer(1, static_cast<int>(size), CV_8UC1, const_cast<void*>(data));
  try {
    QuietCodec quiet;
    decoded = cv::imdecode(buffer, kDecodeFlags);
  } catch (const cv::Exception&) {
    decoded.release();
  }
  if (decoded.empty() || decoded.total() > kMaxImagePixels) raise(ErrorKind::Value, "Cannot decode image data");
  return decoded;
}

cv::Mat decode_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) raise(ErrorKind::Value, "embedded null byte");
  const std::string bytes = read_regular_file(path, kMaxImageFileBytes);
  return decode_bytes(bytes.data(), bytes.size());
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality) {
  return encode(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, quality});
}

std::vector<std::uint8_t> encode_png(const cv::Mat& image, int compression) {
  return encode(".png", image, {cv::IMWRITE_PNG_COMPRESSION, compression});
}

}  // namespace vt::image
