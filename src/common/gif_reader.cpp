#include "common/gif_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "common/errors.hpp"
#include "common/gif_codes.hpp"

namespace vt::image {
namespace {

// The bytes that giflib reads through its input callback: the data up to `end`, followed by one
// zero byte (an empty data sub-block, which ends a frame's data) when `terminated`.
struct Source {
  std::string_view data;
  std::size_t end = data.size();
  bool terminated = false;
  std::size_t at = 0;
  bool ran_out = false;  // giflib asked for more bytes than were left

  std::size_t size() const { return end + (terminated ? 1 : 0); }
};

int read_source(GifFileType* gif, GifByteType* out, int count) {
  auto& source = *static_cast<Source*>(gif->UserData);
  if (count <= 0) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(count), source.size() - source.at);
  const std::size_t stored = source.at < source.end ? std::min(n, source.end - source.at) : 0;
  if (stored > 0) std::memcpy(out, source.data.data() + source.at, stored);
  std::memset(out + stored, 0, n - stored);
  source.at += n;
  source.ran_out = source.ran_out || n < static_cast<std::size_t>(count);
  return static_cast<int>(n);
}

struct CloseGif {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// giflib's parse of a file up to its first frame.
struct FirstFrame {
  std::unique_ptr<GifFileType, CloseGif> gif;
  bool found = false;         // the frame's descriptor, colour table and LZW code size were read
  const char* failure = "GIF data is damaged";  // why not, when the data did not run out first
  int transparent = -1;       // the index that a graphic control extension before the frame gives
};

// Opens the data and reads the records up to the first image descriptor, which is read with its
// colour table and LZW code size. A byte that starts no record is passed over, as Pillow passes
// over it. Of the graphic control extensions before the frame, the last that gives a transparent
// index counts, as in Pillow, which also refuses one too short for its delay or that index.
FirstFrame read_first_frame(Source& source) {
  FirstFrame first;
  first.gif.reset(DGifOpen(&source, read_source, nullptr));
  GifFileType* gif = first.gif.get();
  if (!gif) {
    first.failure = "GIF screen descriptor is damaged";
    return first;
  }
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      if (gif->Error == D_GIF_ERR_WRONG_RECORD) continue;
      return first;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      first.failure = "GIF data holds no frame";
      return first;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      first.found = DGifGetImageHeader(gif) == GIF_OK;
      if (!first.found) first.failure = "GIF frame descriptor is damaged";
      return first;
    }
    int code = 0;
    GifByteType* block = nullptr;  // its length, then its bytes
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return first;
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
      const bool transparent = block[1] & 1;
      if (block[0] < (transparent ? 4 : 3)) {
        first.failure = "GIF graphic control extension is damaged";
        return first;
      }
      if (transparent) first.transparent = block[4];
    }
    while (block)
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return first;
  }
}

ImageHeader picture_of(const FirstFrame& first) {
  const GifFileType& gif = *first.gif;
  auto width = static_cast<std::uint64_t>(gif.SWidth), height = static_cast<std::uint64_t>(gif.SHeight);
  if (first.found) {
    const GifImageDesc& frame = gif.Image;
    width = std::max(width, static_cast<std::uint64_t>(frame.Left) + static_cast<std::uint64_t>(frame.Width));
    height = std::max(height, static_cast<std::uint64_t>(frame.Top) + static_cast<std::uint64_t>(frame.Height));
  }
  return {ImageFormat::Gif, width, height};
}

// Refuses the data for `reason`, or as truncated when giflib ran out of bytes or has read up to
// `data_end`: the end of a frame's data, or 0 where its end code came before its last pixel.
[[noreturn]] void refuse(const Source& source, std::string_view reason, std::size_t data_end = SIZE_MAX) {
  const bool truncated = source.ran_out || source.at >= data_end;
  raise(ErrorKind::Value, "Cannot decode image data: " + std::string(truncated ? "GIF data is truncated" : reason));
}

bool is_grey_ramp(const ColorMapObject& table) {
  for (int k = 0; k < table.ColorCount; ++k) {
    const GifColorType& colour = table.Colors[k];
    if (colour.Red != k || colour.Green != k || colour.Blue != k) return false;
  }
  return true;
}

// The blue-green-red colour of each index as Pillow converts the first frame: Pillow takes a grey
// ramp for no table at all, so a frame whose own table is one falls back on the screen's table, and
// without either an index is a grey level. An index past the end of the table is black.
std::array<cv::Vec3b, 256> colours_of(const GifFileType& gif) {
  auto usable = [](const ColorMapObject* table) { return table && !is_grey_ramp(*table); };
  const ColorMapObject* table = usable(gif.Image.ColorMap) ? gif.Image.ColorMap
                                : usable(gif.SColorMap)    ? gif.SColorMap
                                                           : nullptr;
  std::array<cv::Vec3b, 256> colours{};
  for (int k = 0; k < 256; ++k) {
    const auto grey = static_cast<unsigned char>(k);
    if (!table) {
      colours[k] = cv::Vec3b(grey, grey, grey);
    } else if (k < table->ColorCount) {
      const GifColorType& colour = table->Colors[k];
      colours[k] = cv::Vec3b(colour.Blue, colour.Green, colour.Red);
    }
  }
  return colours;
}

// Pillow decodes a frame's data from whole data sub-blocks only. Where the data ends inside a
// sub-block, or before the frame's terminator, giflib is handed a terminator after the last whole
// sub-block: the frame is then whole when its pixels were all in those, and cut short otherwise
// (giflib reads the rest of a frame's sub-blocks once its last row is decoded). Returns where the
// frame's data ends, its terminator included.
std::size_t end_frame_data(Source& source) {
  std::size_t at = source.at;
  while (at < source.data.size()) {
    const std::size_t length = static_cast<unsigned char>(source.data[at]);
    if (length == 0) return at + 1;
    if (length >= source.data.size() - at) break;
    at += 1 + length;
  }
  source.end = at;
  source.terminated = true;
  return at + 1;
}

struct Pass {
  int first_row, step;
};
constexpr Pass kInOrder[] = {{0, 1}};
constexpr Pass kInterlaced[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// Decodes the frame's rows in the order the file holds them and colours them into `out`.
// False when giflib fails.
bool read_rows(GifFileType* gif, const std::array<cv::Vec3b, 256>& colours, cv::Mat& out) {
  const GifImageDesc& frame = gif->Image;
  std::vector<GifPixelType> row(static_cast<std::size_t>(frame.Width));
  const std::span<const Pass> passes = frame.Interlace ? std::span<const Pass>(kInterlaced) : std::span<const Pass>(kInOrder);
  for (const Pass& pass : passes) {
    for (int y = pass.first_row; y < frame.Height; y += pass.step) {
      if (DGifGetLine(gif, row.data(), frame.Width) == GIF_ERROR) return false;
      cv::Vec3b* pixel = out.ptr<cv::Vec3b>(frame.Top + y) + frame.Left;
      for (const GifPixelType index : row) *pixel++ = colours[index];
    }
  }
  return true;
}

}  // namespace

std::optional<ImageHeader> read_gif_header(std::string_view data) {
  Source source{data};
  const FirstFrame first = read_first_frame(source);
  if (!first.gif) return std::nullopt;
  return picture_of(first);
}

cv::Mat decode_gif(std::string_view data, std::uint64_t max_pixels) {
  Source source{data};
  const FirstFrame first = read_first_frame(source);
  if (!first.found) refuse(source, first.failure);
  const ImageHeader picture = picture_of(first);
  check_pixel_limit(picture.width, picture.height, max_pixels);
  GifFileType* gif = first.gif.get();
  if (gif->Image.Width <= 0 || gif->Image.Height <= 0) refuse(source, "GIF frame has no pixels");
  // giflib has read the frame's LZW code size byte last.
  const std::size_t codes_at = source.at;
  const unsigned code_size = static_cast<unsigned char>(data[codes_at - 1]);
  const std::size_t data_end = end_frame_data(source);
  const auto pixels = static_cast<std::uint64_t>(gif->Image.Width) * static_cast<std::uint64_t>(gif->Image.Height);
  if (!gif_codes_defined(data.substr(codes_at, source.end - codes_at), code_size, pixels))
    refuse(source, "GIF pixel data is damaged");
  const auto colours = colours_of(*gif);
  const int fill = first.transparent >= 0 ? first.transparent : 0;
  cv::Mat out;
  try {
    out.create(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC3);
  } catch (...) {
    vt::rethrow_forced_unwind();
    raise(ErrorKind::Value, "Cannot decode image data: out of memory");
  }
  out.setTo(colours[static_cast<std::size_t>(fill)]);
  if (!read_rows(gif, colours, out))
    refuse(source, "GIF pixel data is damaged", gif->Error == D_GIF_ERR_EOF_TOO_SOON ? 0 : data_end);
  return out;
}

}  // namespace vt::image
