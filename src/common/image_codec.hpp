#pragma once
// Image file codecs (OpenCV). Decoded images are always 8-bit, 3-channel, blue-green-red, with
// the pixel layout stored in the file: an EXIF orientation tag is never applied. Grey and
// palette pictures are expanded to three channels, an alpha channel is dropped, 16-bit samples
// are scaled down to 8 bits. Formats: JPEG, PNG, BMP, TIFF (and whatever else the system's
// OpenCV reads).
//
// None of these functions touches Python: callers should release the GIL around them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace vt::image {

// Decodes an image held in memory. Throws vt::Error(Value, "Cannot decode image data") when
// the bytes are no image the codecs understand.
cv::Mat decode_bytes(const void* data, std::size_t size);
inline cv::Mat decode_bytes(std::string_view data) { return decode_bytes(data.data(), data.size()); }

// Reads and decodes the file at `path` (a file-system path in its native byte form).
// Throws vt::Error(FileNotFound) when the file does not exist, vt::Error(OS) when it cannot be
// read, vt::Error(Value) when its content is no image.
cv::Mat decode_file(const std::string& path);

// JPEG encoding of an 8-bit image (3-channel BGR or 1-channel grey) at a quality of 0 to 100.
// Throws vt::Error(Value) when the image cannot be encoded.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality = 95);

// PNG encoding of an 8-bit image (BGR, BGRA or grey); `compression` 0 (none) to 9 (smallest).
std::vector<std::uint8_t> encode_png(const cv::Mat& image, int compression = 3);

}  // namespace vt::image
