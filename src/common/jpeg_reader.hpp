#pragma once
// JPEG decoding through libjpeg directly, with an error manager of our own: the library's default
// one prints warnings such as "Corrupt JPEG data: ..." to the process's standard error, and the
// image library's JPEG decoder pads a picture whose data ends early with its last rows.
#include <cstdint>
#include <string_view>

#include <opencv2/core.hpp>

namespace vt::image {

// Decodes a JPEG file held in memory into an 8-bit, 3-channel blue-green-red picture, pixel for
// pixel as the image library's own decoder does (grey expanded, CMYK and YCCK converted the same
// way, no EXIF orientation applied). Damage inside complete data decodes as libjpeg recovers from
// it; data that ends before libjpeg has read what the last pixel row needs is refused, as Pillow
// refuses it ("image file is truncated"). A picture of more than `max_pixels` pixels is refused
// from its header, before any pixel is allocated.
// Throws vt::Error(Value) when the data cannot be decoded.
cv::Mat decode_jpeg(std::string_view data, std::uint64_t max_pixels);

}  // namespace vt::image
