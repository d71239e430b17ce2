#pragma once
// Image file codecs. Decoded images are always 8-bit, 3-channel, blue-green-red, with the pixel
// layout stored in the file: an EXIF orientation tag is never applied. Grey and palette pictures
// are expanded to three channels, an alpha channel is dropped, 16-bit samples are scaled down to
// 8 bits. PNG is read through libpng and JPEG through libjpeg (both pixel for pixel as OpenCV
// reads them), GIF (its first frame) by our own decoder (pixel for pixel as Pillow reads it, but for
// the cases gif_reader.hpp names), TGA through Pillow, the other formats that the header check
// knows (BMP, TIFF, WebP, ...) through OpenCV.
//
// Every decode first reads the picture's size from its header and refuses a picture of more than
// kMaxImagePixels pixels before any pixel is allocated; a file whose header cannot be read is
// refused as no image, and so is a PNG or JPEG whose data ends before its last pixel row. Nothing
// is written to the console.
//
// Callers should release the GIL around these functions: only TGA needs Python, and takes the GIL
// for its decode (reading a file briefly takes it between chunks to let Ctrl-C through).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace vt::image {

// The most pixels a decoded picture may have: twice Pillow's MAX_IMAGE_PIXELS, the size from
// which Pillow itself refuses a picture as a decompression bomb.
inline constexpr std::uint64_t kMaxImagePixels = 178'956'970;

// The largest image file read (an uncompressed picture at the pixel limit is about 0.7 GB).
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{1} << 30;

// Decodes an image held in memory. Throws vt::Error(Value) when the bytes are no image the codecs
// understand ("Cannot decode image data") or the picture exceeds the pixel limit.
cv::Mat decode_bytes(const void* data, std::size_t size);
inline cv::Mat decode_bytes(std::string_view data) { return decode_bytes(data.data(), data.size()); }

// Reads and decodes the file at `path` (a file-system path in its native byte form). Only a
// regular file of at most kMaxImageFileBytes is read (see read_regular_file).
// Throws vt::Error(FileNotFound) when the file does not exist, vt::Error(OS) when it is no
// regular file or cannot be read, vt::Error(Value) when its content is no image, it is too
// large, or the path holds a NUL character.
cv::Mat decode_file(const std::string& path);

// JPEG encoding of an 8-bit image (3-channel BGR or 1-channel grey) at a quality of 0 to 100.
// Throws vt::Error(Value) when the image cannot be encoded.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image, int quality = 95);

// PNG encoding of an 8-bit image (BGR, BGRA or grey); `compression` 0 (none) to 9 (smallest).
std::vector<std::uint8_t> encode_png(const cv::Mat& image, int compression = 3);

}  // namespace vt::image
