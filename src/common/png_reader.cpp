#include "common/png_reader.hpp"

#include <csetjmp>
#include <string>
#include <vector>

#include <png.h>

#include "common/errors.hpp"
#include "common/image_header.hpp"

namespace vt::image {
namespace {

struct Source {
  std::string_view data;
  std::size_t offset = 0;
  std::string error;  // libpng's message of a fatal error
};

void on_error(png_structp png, png_const_charp message) {
  static_cast<Source*>(png_get_error_ptr(png))->error = message ? message : "";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->data.size() - source->offset) png_error(png, "PNG input buffer is incomplete");
  std::copy_n(source->data.data() + source->offset, length, out);
  source->offset += length;
}

class PngRead {
 public:
  explicit PngRead(Source& source) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) raise(ErrorKind::Value, "Cannot decode image data");
    png_set_read_fn(png_, &source, on_read);
  }
  ~PngRead() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
};

// The functions that call libpng set the jump target for its errors themselves and hold only
// plain locals, which a longjmp may skip.
bool read_header(png_structp png, png_infop info, Header& h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &h.width, &h.height, &h.bit_depth, &h.color_type, nullptr, nullptr, nullptr);
  return true;
}

bool read_rows(png_structp png, png_infop info, const Header& h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (h.bit_depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (h.color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((h.color_type & PNG_COLOR_MASK_COLOR) == 0 && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (h.color_type & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(h.width) * 3) png_error(png, "unexpected row layout");
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

cv::Mat decode_png(std::string_view data, std::uint64_t max_pixels) {
  Source source;
  source.data = data;
  PngRead read(source);
  Header header;
  if (!read_header(read.png(), read.info(), header)) raise(ErrorKind::Value, "Cannot decode image data: " + source.error);
  check_pixel_limit(header.width, header.height, max_pixels);
  cv::Mat out(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC3);
  std::vector<png_bytep> rows(header.height);
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = out.ptr<png_byte>(static_cast<int>(y));
  if (!read_rows(read.png(), read.info(), header, rows.data())) raise(ErrorKind::Value, "Cannot decode image data: " + source.error);
  return out;
}

}  // namespace vt::image
