#pragma once
// The LZW decoder of a GIF frame: one pass over its codes that writes each pixel's colour straight
// into its place on the picture.
#include <array>
#include <string_view>

#include <opencv2/core.hpp>

#include "common/gif_layout.hpp"

namespace vt::image {

// The blue-green-red colour of each palette index.
using GifColours = std::array<cv::Vec3b, 256>;

enum class GifPixels {
  Whole,      // the frame's last pixel was decoded
  Truncated,  // the data, the frame's data sub-blocks or the end code came before its last pixel
  Damaged,    // a code was used before the code table defined it
};

// An uninitialised 8-bit, 3-channel picture for decode_gif_pixels, whose memory goes on a few bytes
// past its last pixel, which the decoder may read. Throws std::bad_alloc when it cannot be made.
cv::Mat make_gif_picture(int rows, int cols);

// Decodes `frame`'s pixels from `sub_blocks` (the frame's data after its LZW code size byte) into
// `out` (made by make_gif_picture, holding the frame), in the file's row order, interlaced or not.
// Memory is written only at the pixels decoded and a few bytes past them in their row. Codes are
// read as Pillow reads them: from whole data sub-blocks only, at code sizes 0 to 12, a literal code
// standing for the palette index of its low 8 bits, the code width growing by one once the table
// defines the last entry that the width can name, up to 12 bits (never with code sizes 0 and 1), no
// entry added once the table holds 4096, and a code equal to the entry being defined taken as the
// previous code's string followed by its own first index.
GifPixels decode_gif_pixels(std::string_view sub_blocks, const GifFrame& frame, const GifColours& colours,
                            cv::Mat& out);

}  // namespace vt::image
