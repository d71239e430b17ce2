#pragma once
// GIF decoding without Python: the first frame laid out on its picture as Pillow lays it out, so
// that a GIF decodes to the pixels that Image.open(...).convert("RGB") gives, except where noted at
// decode_gif and read_gif_layout.
#include <cstdint>
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

#include "common/image_header.hpp"

namespace vt::image {

// The size of the picture that decode_gif makes of a GIF file held in memory, read by the same
// parse that the decode goes on with: the logical screen, grown to hold the first frame where that
// frame reaches past it; the screen alone when no frame descriptor can be read. Nothing when the
// screen descriptor and its colour table cannot be read.
std::optional<ImageHeader> read_gif_header(std::string_view data);

// Decodes the first frame of a GIF file held in memory into an 8-bit, 3-channel blue-green-red
// picture of the size read_gif_header reports. Pixels outside the frame take palette index 0, or
// the transparent index that a graphic control extension before the frame gives. The frame's own
// colour table wins over the screen's; a table whose every entry k is (k, k, k) counts as none, and
// without a table an index is a grey level; an index past the end of the table is black. The
// picture's size is checked against `max_pixels` before any pixel is allocated, and only the
// pixels decoded are written before the frame is whole, so that a refused file costs about what it
// holds. The frame is whole once its last pixel is decoded from complete data sub-blocks: what
// follows may be missing. Unlike Pillow, which reads the records after a frame's data as more of
// it, a frame whose data sub-blocks end before its last pixel is refused.
// Throws vt::Error(Value) when the data cannot be decoded ("... GIF data is truncated" when it
// ends before the frame's last pixel, "... GIF pixel data is damaged" for a code that the code
// table does not define yet, "... GIF LZW code size N is out of range" past 12).
cv::Mat decode_gif(std::string_view data, std::uint64_t max_pixels);

}  // namespace vt::image
