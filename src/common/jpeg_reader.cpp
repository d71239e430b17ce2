#include "common/jpeg_reader.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <jerror.h>

#include "common/errors.hpp"
#include "common/image_header.hpp"

namespace vt::image {
namespace {

struct Errors {
  jpeg_error_mgr pub;  // first member: libjpeg sees only this part
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<Errors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings ("Corrupt JPEG data: ...") and trace messages are dropped, as the image library does.
void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

// The whole file in memory. libjpeg asks for more only when the data ends before the picture
// does: that is an error here, where the library's own memory source would insert an end marker
// and pad the missing rows.
struct Source {
  jpeg_source_mgr pub;  // first member: libjpeg sees only this part
  bool truncated = false;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
  reinterpret_cast<Source*>(info->src)->truncated = true;
  ERREXIT(info, JERR_INPUT_EOF);
  return FALSE;
}

void skip_input_data(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = info->src;
  if (static_cast<unsigned long>(count) > source->bytes_in_buffer) fill_input_buffer(info);
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<std::size_t>(count);
}

// Every scan of a progressive picture is decoded over the whole picture, whatever little data it
// holds, so a small file of a large picture and thousands of empty scans would take a minute.
// Encoders write about ten scans for a colour picture; a file with more than kMaxScans is refused
// once libjpeg reaches the scan after the last one allowed, before it is decoded. libjpeg calls
// the progress monitor before each step of its input.
constexpr int kMaxScans = 100;

void on_progress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->input_scan_number <= kMaxScans) return;
  auto* errors = reinterpret_cast<Errors*>(common->err);
  std::snprintf(errors->message, sizeof errors->message, "JPEG data has more than %d scans", kMaxScans);
  std::longjmp(errors->jump, 1);
}

struct Decoder {
  jpeg_decompress_struct info{};  // zeroed: destroying it before creation does nothing
  Errors errors{};
  Source source{};
  jpeg_progress_mgr progress{};

  explicit Decoder(std::string_view data) {
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = on_error;
    errors.pub.emit_message = on_message;
    errors.pub.output_message = on_output;
    source.pub.next_input_byte = reinterpret_cast<const JOCTET*>(data.data());
    source.pub.bytes_in_buffer = data.size();
    source.pub.init_source = init_source;
    source.pub.fill_input_buffer = fill_input_buffer;
    source.pub.skip_input_data = skip_input_data;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = term_source;
    progress.progress_monitor = on_progress;
  }
  ~Decoder() { jpeg_destroy_decompress(&info); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  [[noreturn]] void fail() const {
    raise(ErrorKind::Value, std::string("Cannot decode image data: ") +
                                (source.truncated ? "JPEG data is truncated" : errors.message));
  }
};

// The functions that call libjpeg set the jump target for its errors themselves and hold only
// plain locals, which a longjmp may skip.
bool read_header(Decoder& d) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.info);
  d.info.src = &d.source.pub;
  d.info.progress = &d.progress;
  jpeg_read_header(&d.info, TRUE);
  return true;
}

// Output settings of the image library's decoder: blue-green-red straight from libjpeg, except
// for four-channel pictures, which come as CMYK and are converted below; default DCT and
// upsampling.
bool start(Decoder& d) {
  if (setjmp(d.errors.jump)) return false;
  d.info.out_color_space = d.info.num_components == 4 ? JCS_CMYK : JCS_EXT_BGR;
  d.info.dct_method = JDCT_ISLOW;
  d.info.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&d.info);
  return true;
}

// Inverted (Adobe) CMYK to blue-green-red, with the image library's arithmetic.
void cmyk_to_bgr(const std::uint8_t* cmyk, std::uint8_t* bgr, unsigned width) {
  for (unsigned x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[2] = static_cast<std::uint8_t>(k - ((255 - cmyk[0]) * k >> 8));
    bgr[1] = static_cast<std::uint8_t>(k - ((255 - cmyk[1]) * k >> 8));
    bgr[0] = static_cast<std::uint8_t>(k - ((255 - cmyk[2]) * k >> 8));
  }
}

// Every row is read; the end of the data after the last row is not looked at.
bool read_rows(Decoder& d, cv::Mat& out, std::uint8_t* cmyk_row) {
  if (setjmp(d.errors.jump)) return false;
  while (d.info.output_scanline < d.info.output_height) {
    std::uint8_t* bgr = out.ptr<std::uint8_t>(static_cast<int>(d.info.output_scanline));
    JSAMPROW row = cmyk_row ? cmyk_row : bgr;
    if (jpeg_read_scanlines(&d.info, &row, 1) != 1) return false;
    if (cmyk_row) cmyk_to_bgr(cmyk_row, bgr, d.info.output_width);
  }
  return true;
}

}  // namespace

cv::Mat decode_jpeg(std::string_view data, std::uint64_t max_pixels) {
  Decoder d(data);
  if (!read_header(d)) d.fail();
  check_pixel_limit(d.info.image_width, d.info.image_height, max_pixels);
  if (!start(d)) d.fail();
  if (d.info.output_components != 3 && d.info.output_components != 4)
    raise(ErrorKind::Value, "Cannot decode image data: unexpected JPEG colour layout");
  cv::Mat out(static_cast<int>(d.info.output_height), static_cast<int>(d.info.output_width), CV_8UC3);
  cv::Mat cmyk;
  if (d.info.output_components == 4) cmyk.create(1, static_cast<int>(d.info.output_width), CV_8UC4);
  if (!read_rows(d, out, cmyk.empty() ? nullptr : cmyk.ptr<std::uint8_t>())) d.fail();
  return out;
}

}  // namespace vt::image
