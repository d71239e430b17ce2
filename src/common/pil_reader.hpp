#pragma once
// Decoding, through the Python image library (Pillow), of the format for which the native codecs
// have no reader: TGA.
#include <cstdint>
#include <string_view>

#include <opencv2/core.hpp>

#include "common/image_header.hpp"

namespace vt::image {

// True for the formats that decode_with_pillow reads.
bool read_by_pillow(ImageFormat format);

// Decodes a TGA file held in memory into an 8-bit, 3-channel blue-green-red picture, converted by
// Pillow's own convert("RGB"). The picture's size is checked against `max_pixels` once Pillow has
// read the header and before any pixel is decoded. Takes the GIL for the call (the calling thread
// may hold it or not); needs a live interpreter.
// Throws vt::Error(Value) when the data cannot be decoded.
cv::Mat decode_with_pillow(std::string_view data, ImageFormat format, std::uint64_t max_pixels);

}  // namespace vt::image
