#include "common/gif_reader.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/gif_layout.hpp"
#include "common/gif_pixels.hpp"

namespace vt::image {
namespace {

constexpr unsigned kMaxCodeSize = 12;  // Pillow's largest; its codes are 13 bits wide

ImageHeader picture_of(const GifLayout& gif) {
  std::uint64_t width = gif.width, height = gif.height;
  if (gif.frame) {
    width = std::max(width, std::uint64_t{gif.frame->left} + gif.frame->width);
    height = std::max(height, std::uint64_t{gif.frame->top} + gif.frame->height);
  }
  return {ImageFormat::Gif, width, height};
}

[[noreturn]] void refuse(std::string_view reason) {
  raise(ErrorKind::Value, "Cannot decode image data: " + std::string(reason));
}

bool is_grey_ramp(std::string_view table) {
  for (std::size_t k = 0; k < table.size(); ++k)
    if (static_cast<unsigned char>(table[k]) != k / 3) return false;
  return true;
}

// The blue-green-red colour of each index as Pillow converts the first frame: Pillow takes a grey
// ramp for no table at all, so a frame whose own table is one falls back on the screen's table, and
// without either an index is a grey level. An index past the end of the table is black.
GifColours colours_of(const GifLayout& gif) {
  auto usable = [](std::string_view table) { return !table.empty() && !is_grey_ramp(table); };
  const std::string_view table = usable(gif.frame->colours) ? gif.frame->colours
                                 : usable(gif.colours)      ? gif.colours
                                                            : std::string_view();
  GifColours colours{};
  for (std::size_t k = 0; k < colours.size(); ++k) {
    const auto grey = static_cast<unsigned char>(k);
    if (table.empty()) {
      colours[k] = cv::Vec3b(grey, grey, grey);
    } else if (3 * k < table.size()) {
      const auto* rgb = reinterpret_cast<const unsigned char*>(table.data()) + 3 * k;
      colours[k] = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
    }
  }
  return colours;
}

// Gives the pixels outside the frame `colour`.
void fill_around(cv::Mat& out, const GifFrame& frame, const cv::Vec3b& colour) {
  const int left = static_cast<int>(frame.left), top = static_cast<int>(frame.top);
  const int right = left + static_cast<int>(frame.width), bottom = top + static_cast<int>(frame.height);
  out.rowRange(0, top).setTo(colour);
  out.rowRange(bottom, out.rows).setTo(colour);
  out(cv::Rect(0, top, left, bottom - top)).setTo(colour);
  out(cv::Rect(right, top, out.cols - right, bottom - top)).setTo(colour);
}

}  // namespace

std::optional<ImageHeader> read_gif_header(std::string_view data) {
  const GifLayout gif = read_gif_layout(data);
  if (!gif.screen) return std::nullopt;
  return picture_of(gif);
}

cv::Mat decode_gif(std::string_view data, std::uint64_t max_pixels) {
  const GifLayout gif = read_gif_layout(data);
  if (!gif.frame) refuse(gif.failure);
  const GifFrame& frame = *gif.frame;
  const ImageHeader picture = picture_of(gif);
  check_pixel_limit(picture.width, picture.height, max_pixels);
  if (frame.width == 0 || frame.height == 0) refuse("GIF frame has no pixels");
  if (frame.code_size > kMaxCodeSize)
    refuse("GIF LZW code size " + std::to_string(frame.code_size) + " is out of range");
  const GifColours colours = colours_of(gif);
  cv::Mat out;
  try {
    // Not cleared: a large picture's memory is committed only as its pixels are written.
    out = make_gif_picture(static_cast<int>(picture.height), static_cast<int>(picture.width));
  } catch (...) {
    vt::rethrow_forced_unwind();
    refuse("out of memory");
  }
  switch (decode_gif_pixels(data.substr(frame.data_at), frame, colours, out)) {
    case GifPixels::Whole:
      break;
    case GifPixels::Truncated:
      refuse("GIF data is truncated");
    case GifPixels::Damaged:
      refuse("GIF pixel data is damaged");
  }
  fill_around(out, frame, colours[gif.transparent >= 0 ? static_cast<std::size_t>(gif.transparent) : 0]);
  return out;
}

}  // namespace vt::image
