#pragma once
// PNG decoding through libpng with its messages kept off the console: libpng's default handlers
// print "libpng error: ..." and "libpng warning: ..." straight to the process's standard error,
// which the image library's own PNG decoder leaves in place.
#include <cstdint>
#include <string_view>

#include <opencv2/core.hpp>

namespace vt::image {

// Decodes a PNG file held in memory into an 8-bit, 3-channel blue-green-red picture, with the
// conversions of the image library's own decoder (palette and grey expanded, alpha dropped,
// 16-bit samples cut to their high byte). A picture of more than `max_pixels` pixels is refused
// from its header, before any pixel is allocated. The picture is whole once its last row is
// decoded: the end of the compressed stream and the chunks after it may be missing.
// Throws vt::Error(Value) on damaged data and on data that ends before the last row.
cv::Mat decode_png(std::string_view data, std::uint64_t max_pixels);

}  // namespace vt::image
