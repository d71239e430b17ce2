#pragma once
// The pixel size that an image file declares in its header, read without decoding it, so that
// a picture too large to decode safely is refused before any pixel is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::image {

enum class ImageFormat { Png, Jpeg, Bmp, Tiff, WebP, Pnm, Pam, Pfm, SunRaster, Hdr, Jpeg2000, Gif, Tga };

struct ImageHeader {
  ImageFormat format;
  std::uint64_t width;
  std::uint64_t height;
};

// The format and size declared by the first bytes of an image file, for the formats that the
// image codecs decode; nothing when the bytes start no such file or its header is cut short
// or damaged. Multi-page files report their first page; a GIF reports its screen grown to hold
// its first frame, read by the GIF decoder's own parse (read_gif_header). TGA files carry no
// signature: bytes that start no other format are taken as TGA when its header fields hold valid
// values.
std::optional<ImageHeader> read_image_header(std::string_view data);

// Throws vt::Error(Value) ("Image of WxH pixels exceeds the limit of N pixels") when a picture
// of width x height pixels has more than `max_pixels`.
void check_pixel_limit(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels);

}  // namespace vt::image
