#include "common/png_reader.hpp"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>

#include "common/errors.hpp"
#include "common/image_header.hpp"

namespace vt::image {
namespace {

// libpng's progressive reader is given the whole file at once: it decodes every row that the
// data holds and stops where the data ends, so a picture counts as whole once its last row is
// decoded, whatever follows it (the end of the compressed stream, the end chunk), as the image
// library has it too.
struct Decode {
  std::uint64_t max_pixels = 0;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int interlace = PNG_INTERLACE_NONE;
  bool too_large = false;
  std::uint64_t rows_decoded = 0;  // rows of every pass, counted once inflated and unfiltered
  cv::Mat out;
  char error[256] = "";  // libpng's message of a fatal error
};

Decode& decode_of(png_structp png) { return *static_cast<Decode*>(png_get_progressive_ptr(png)); }

void on_error(png_structp png, png_const_charp message) {
  auto* d = static_cast<Decode*>(png_get_error_ptr(png));
  std::snprintf(d->error, sizeof d->error, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_decoded(png_structp png, png_row_infop, png_bytep) { ++decode_of(png).rows_decoded; }

// The header: the size is checked before the picture is allocated; the conversions are the
// image library's (palette and grey expanded, alpha dropped, 16-bit cut to the high byte).
void on_info(png_structp png, png_infop info) {
  Decode& d = decode_of(png);
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &d.width, &d.height, &bit_depth, &color_type, &d.interlace, nullptr, nullptr);
  if (static_cast<std::uint64_t>(d.width) * d.height > d.max_pixels) {
    d.too_large = true;
    png_error(png, "picture too large");
  }
  if (bit_depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color_type & PNG_COLOR_MASK_COLOR) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_set_read_user_transform_fn(png, on_decoded);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(d.width) * 3) png_error(png, "unexpected row layout");
  bool allocated = true;
  try {
    d.out.create(static_cast<int>(d.height), static_cast<int>(d.width), CV_8UC3);
  } catch (...) {
    vt::rethrow_forced_unwind();
    allocated = false;
  }
  if (!allocated) png_error(png, "out of memory");
}

void on_row(png_structp png, png_bytep row, png_uint_32 y, int) {
  Decode& d = decode_of(png);
  if (row && y < d.height) png_progressive_combine_row(png, d.out.ptr<png_byte>(static_cast<int>(y)), row);
}

// The rows of the whole picture: every row, or for an interlaced one the rows of each of the
// seven passes that has pixels.
std::uint64_t rows_to_decode(const Decode& d) {
  if (d.interlace == PNG_INTERLACE_NONE) return d.height;
  std::uint64_t rows = 0;
  for (int pass = 0; pass < 7; ++pass)
    if (PNG_PASS_COLS(d.width, pass) > 0) rows += PNG_PASS_ROWS(d.height, pass);
  return rows;
}

// The picture needs none of the text chunks nor the colour profile, which libpng would otherwise
// inflate and keep, each up to its chunk limit: a small file of many compressed text chunks would
// cost gigabytes. They are skipped unread. The other ancillary chunks that libpng keeps are bounded
// in number and in the memory each may take; the pixel data is not held to these bounds.
void limit_ancillary_chunks(png_structp png) {
  static constexpr char kUnused[] = "iCCP\0iTXt\0tEXt\0zTXt";  // 5 bytes each, NUL included
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(kUnused),
                              sizeof kUnused / 5);
  png_set_chunk_cache_max(png, 100);
  png_set_chunk_malloc_max(png, 1 << 20);
}

class PngRead {
 public:
  explicit PngRead(Decode& decode) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decode, on_error, on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) raise(ErrorKind::Value, "Cannot decode image data");
    limit_ancillary_chunks(png_);
    png_set_progressive_read_fn(png_, &decode, on_info, on_row, nullptr);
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

// Sets the jump target for libpng's errors itself and holds only plain locals, which a longjmp
// may skip.
bool process(png_structp png, png_infop info, std::string_view data) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_process_data(png, info, reinterpret_cast<png_bytep>(const_cast<char*>(data.data())), data.size());
  return true;
}

}  // namespace

cv::Mat decode_png(std::string_view data, std::uint64_t max_pixels) {
  Decode d;
  d.max_pixels = max_pixels;
  PngRead read(d);
  const bool clean = process(read.png(), read.info(), data);
  if (d.too_large) check_pixel_limit(d.width, d.height, max_pixels);
  if (d.out.empty() || d.rows_decoded < rows_to_decode(d))
    raise(ErrorKind::Value, std::string("Cannot decode image data: ") + (clean ? "PNG data is truncated" : d.error));
  return std::move(d.out);
}

}  // namespace vt::image
