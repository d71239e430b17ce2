/*
 * Finds a picture's format and size from its leading bytes without decoding a pixel, so that
 * decode_bytes can refuse a picture before memory is spent on it. read_image_header matches the
 * signature and hands the data to one parser per format. The parsers read through Bytes or, for
 * text headers, TextFields, which return nothing for a number that is missing or cut off, and that
 * ends the parse with no header. A size of zero can still come back, so the caller has to test for
 * it. check_pixel_limit is a separate step to run on the result.
 */
#include "common/image_header.hpp"

#include <algorithm>
#include <string>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gif_reader.hpp"

namespace vt::image {
namespace {

// Bounds-checked reads of unsigned integers at an offset.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  // Subtracts instead of adding, because offsets taken from a file can be so large that offset +
  // count would wrap. With 10 bytes, offset 8 and count 4, the test is 4 <= 2 and fails.
  bool has(std::size_t offset, std::size_t count) const {
    return offset <= data_.size() && count <= data_.size() - offset;
  }
  bool starts_with(std::string_view prefix) const { return data_.starts_with(prefix); }
  bool equals(std::size_t offset, std::string_view text) const {
    return has(offset, text.size()) && data_.substr(offset, text.size()) == text;
  }
  // Not bounds-checked: call has() first or rely on a matched signature. The cast keeps 0xff from
  // comparing as -1 where char is signed.
  unsigned char at(std::size_t offset) const { return static_cast<unsigned char>(data_[offset]); }

  // Big-endian (or little-endian) integer of `count` bytes; nothing when it lies outside.
  std::optional<std::uint64_t> be(std::size_t offset, std::size_t count) const {
    if (!has(offset, count)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | at(offset + i);
    return value;
  }
  std::optional<std::uint64_t> le(std::size_t offset, std::size_t count) const {
    if (!has(offset, count)) return std::nullopt;
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one: bytes 01 02 give 0x0201 = 513 here and
    // 0x0102 = 258 in be().
    for (std::size_t i = count; i > 0; --i) value = (value << 8) | at(offset + i - 1);
    return value;
  }
  std::optional<std::uint64_t> uint(std::size_t offset, std::size_t count, bool little) const {
    return little ? le(offset, count) : be(offset, count);
  }

 private:
  std::string_view data_;
};

std::optional<ImageHeader> sized(ImageFormat format, std::optional<std::uint64_t> width,
                                 std::optional<std::uint64_t> height) {
  if (!width || !height) return std::nullopt;
  return ImageHeader{format, *width, *height};
}

// The 8 signature bytes and the 4-byte chunk length put the first chunk's type at 12 and its data
// at 16.
std::optional<ImageHeader> png(const Bytes& b) {
  if (!b.equals(12, "IHDR")) return std::nullopt;
  return sized(ImageFormat::Png, b.be(16, 4), b.be(20, 4));
}

// The first frame header (SOFn) among the marker segments.
std::optional<ImageHeader> jpeg(const Bytes& b) {
  std::size_t i = 2;
  while (i < b.size()) {
    // Decoders skip stray bytes before a marker and any number of 0xFF fill bytes; 0xFF 0x00 is
    // no marker, and libjpeg skips it with the stray bytes after it.
    while (i < b.size() && b.at(i) != 0xff) ++i;
    while (i < b.size() && b.at(i) == 0xff) ++i;
    if (i >= b.size()) return std::nullopt;
    const unsigned marker = b.at(i++);
    // These markers stand alone with no length field; reading one after them would skip by a
    // meaningless amount.
    if (marker == 0x00 || marker == 0x01 || marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // image data before any frame header
    // The length counts its own two bytes, so a value below 2 cannot be valid.
    auto length = b.be(i, 2);
    if (!length || *length < 2) return std::nullopt;
    // 0xc4, 0xc8 and 0xcc lie within the SOFn range but are no frame headers.
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // `i` is at the length field: two length bytes and one precision byte come before the
      // height, and the width follows it.
      auto height = b.be(i + 3, 2);
      auto width = b.be(i + 5, 2);
      if (!height || *height == 0) return std::nullopt;  // a height given later (DNL) is not supported
      return sized(ImageFormat::Jpeg, width, height);
    }
    i += *length;
  }
  return std::nullopt;
}

std::optional<ImageHeader> bmp(const Bytes& b) {
  auto header_size = b.le(14, 4);
  if (!header_size) return std::nullopt;
  // A 12-byte info header is the old form with 16-bit sizes; the longer ones hold 32-bit signed
  // sizes.
  if (*header_size == 12) return sized(ImageFormat::Bmp, b.le(18, 2), b.le(20, 2));
  auto width = b.le(18, 4);
  auto height = b.le(22, 4);
  if (!width || !height) return std::nullopt;
  const auto w = static_cast<std::int32_t>(*width);
  const auto h = static_cast<std::int32_t>(*height);
  // A negative height marks rows stored top to bottom, so 0xfffffffe is read as -2 and gives 2
  // rows. INT32_MIN is refused because its negation does not fit in 32 bits.
  if (w < 0 || h == INT32_MIN) return std::nullopt;
  return ImageHeader{ImageFormat::Bmp, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h < 0 ? -h : h)};
}

// The first image file directory; a tag given twice counts with its larger value.
std::optional<ImageHeader> tiff(const Bytes& b) {
  const bool little = b.at(0) == 'I';
  // Version 43 is BigTIFF, whose offsets and entry counts are 8 bytes wide and whose first
  // directory offset is at 8 instead of 4.
  const bool big_tiff = b.uint(2, 2, little) == 43u;
  const std::size_t offset_size = big_tiff ? 8 : 4;
  auto ifd = big_tiff ? b.uint(8, 8, little) : b.uint(4, 4, little);
  if (!ifd) return std::nullopt;
  auto count = b.uint(*ifd, big_tiff ? 8 : 2, little);
  if (!count) return std::nullopt;
  const std::size_t entry_size = big_tiff ? 20 : 12;
  const std::size_t first = *ifd + (big_tiff ? 8 : 2);
  std::optional<std::uint64_t> width, height;
  // The count comes from the file and may be huge, but the first entry outside the data ends the
  // loop.
  for (std::uint64_t k = 0; k < *count; ++k) {
    const std::size_t entry = first + k * entry_size;
    auto tag = b.uint(entry, 2, little);
    auto type = b.uint(entry + 2, 2, little);
    if (!tag || !type) return std::nullopt;
    if (*tag != 256 && *tag != 257) continue;
    // An entry is tag (2), type (2), count (4 or 8) and value, so the value starts at byte 8, or
    // 12 in BigTIFF. A SHORT fills the first two bytes of that field in either byte order.
    const std::size_t value_at = entry + 4 + offset_size;
    std::optional<std::uint64_t> value;
    if (*type == 3) value = b.uint(value_at, 2, little);                 // SHORT
    else if (*type == 4) value = b.uint(value_at, 4, little);            // LONG
    else if (*type == 16 && big_tiff) value = b.uint(value_at, 8, little);  // LONG8
    if (!value) return std::nullopt;
    auto& slot = *tag == 256 ? width : height;
    slot = std::max(slot.value_or(0), *value);
  }
  return sized(ImageFormat::Tiff, width, height);
}

std::optional<ImageHeader> webp(const Bytes& b) {
  if (b.equals(12, "VP8 ")) {
    // The chunk's data starts at 20; three bytes of frame tag precede this start code. The sizes
    // after it use 14 bits each, and the mask drops the two scaling bits above them.
    if (!b.equals(23, "\x9d\x01\x2a")) return std::nullopt;
    auto width = b.le(26, 2);
    auto height = b.le(28, 2);
    if (!width || !height) return std::nullopt;
    return ImageHeader{ImageFormat::WebP, *width & 0x3fff, *height & 0x3fff};
  }
  if (b.equals(12, "VP8L")) {
    auto bits = b.le(21, 4);
    if (!b.has(20, 1) || b.at(20) != 0x2f || !bits) return std::nullopt;
    // Width and height are packed as 14-bit fields, each stored less one: a width of 640 is stored
    // as 639.
    return ImageHeader{ImageFormat::WebP, (*bits & 0x3fff) + 1, ((*bits >> 14) & 0x3fff) + 1};
  }
  if (b.equals(12, "VP8X")) {
    // The canvas size follows four bytes of flags, as two 24-bit values stored less one.
    auto width = b.le(24, 3);
    auto height = b.le(27, 3);
    if (!width || !height) return std::nullopt;
    return ImageHeader{ImageFormat::WebP, *width + 1, *height + 1};
  }
  return std::nullopt;
}

// Text headers (PNM, PFM): numbers separated by white space, with "#" comments to the line end.
class TextFields {
 public:
  TextFields(std::string_view data, std::size_t start) : data_(data), i_(start) {}

  std::optional<std::uint64_t> number() {
    for (;;) {
      while (i_ < data_.size() && ascii_is_space(data_[i_])) ++i_;
      if (i_ < data_.size() && data_[i_] == '#') {
        while (i_ < data_.size() && data_[i_] != '\n' && data_[i_] != '\r') ++i_;
        continue;
      }
      break;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (i_ < data_.size() && ascii_is_digit(data_[i_])) {
      // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. Leading zeros
      // count towards the limit.
      if (++digits > 18) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(data_[i_++] - '0');
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

  // The rest of the current line, the line end consumed; nothing at the end of the data.
  std::optional<std::string_view> line() {
    if (i_ >= data_.size()) return std::nullopt;
    // Without a newline, find returns npos and min turns it into the end of the data. `i_` then
    // ends one past the size, which the >= test above accepts.
    const std::size_t end = std::min(data_.find('\n', i_), data_.size());
    std::string_view text = data_.substr(i_, end - i_);
    i_ = end + 1;
    return text;
  }

 private:
  std::string_view data_;
  std::size_t i_;
};

std::optional<ImageHeader> pnm(std::string_view data, ImageFormat format) {
  TextFields fields(data, 2);
  auto width = fields.number();
  auto height = fields.number();
  return sized(format, width, height);
}

// PAM: "WIDTH n" and "HEIGHT n" lines up to "ENDHDR".
std::optional<ImageHeader> pam(std::string_view data) {
  TextFields lines(data, 3);
  std::optional<std::uint64_t> width, height;
  while (auto line = lines.line()) {
    std::string_view text = *line;
    if (text.starts_with("ENDHDR")) return sized(ImageFormat::Pam, width, height);
    for (auto [name, slot] : {std::pair{std::string_view("WIDTH"), &width}, std::pair{std::string_view("HEIGHT"), &height}}) {
      // The white space test keeps a longer word that merely begins with the name from matching.
      // When a line is repeated, the last one counts.
      if (text.starts_with(name) && text.size() > name.size() && ascii_is_space(text[name.size()])) {
        *slot = TextFields(text, name.size()).number();
        if (!*slot) return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Radiance: header lines up to an empty one, then the size line "-Y <height> +X <width>".
std::optional<ImageHeader> hdr(std::string_view data) {
  TextFields lines(data, 0);
  while (auto line = lines.line()) {
    if (!line->empty()) continue;
    auto size_line = lines.line();
    if (!size_line || !size_line->starts_with("-Y ")) return std::nullopt;
    TextFields fields(*size_line, 3);
    auto height = fields.number();
    const std::size_t x = size_line->find("+X ");
    if (!height || x == std::string_view::npos) return std::nullopt;
    // The height comes first in the text but second in the call: "-Y 480 +X 640" gives width 640
    // and height 480.
    return sized(ImageFormat::Hdr, TextFields(*size_line, x + 3).number(), height);
  }
  return std::nullopt;
}

// JPEG 2000 code stream: the SIZ segment right after SOC gives the reference grid and offsets.
std::optional<ImageHeader> j2k_codestream(const Bytes& b, std::size_t at) {
  if (!b.equals(at, "\xff\x4f\xff\x51")) return std::nullopt;
  auto x = b.be(at + 8, 4), y = b.be(at + 12, 4), x0 = b.be(at + 16, 4), y0 = b.be(at + 20, 4);
  // An offset beyond the grid is refused, as the unsigned subtraction below would wrap. A grid of
  // 1000 with an offset of 200 gives 800.
  if (!x || !y || !x0 || !y0 || *x0 > *x || *y0 > *y) return std::nullopt;
  return ImageHeader{ImageFormat::Jpeg2000, *x - *x0, *y - *y0};
}

// JP2: the code stream box ("jp2c") among the top-level boxes; the size it declares is the one
// decoded, whatever the header box says.
std::optional<ImageHeader> jp2(const Bytes& b) {
  std::size_t at = 0;
  while (b.has(at, 8)) {
    auto length = b.be(at, 4);
    std::size_t header = 8;
    // A length of 1 means that the real length follows the box type as 8 bytes, making the box
    // header 16 bytes long.
    if (*length == 1) {
      length = b.be(at + 8, 8);
      header = 16;
      if (!length) return std::nullopt;
    }
    // Tested before the length, so a code stream box of length 0, which runs to the end of the
    // file, is still accepted.
    if (b.equals(at + 4, "jp2c")) return j2k_codestream(b, at + header);
    // A length of 0 marks the last box, so no code stream can follow. One shorter than the box
    // header would let the walk stall or land inside the header.
    if (*length == 0 || *length < header || *length > b.size() - at) return std::nullopt;
    at += *length;
  }
  return std::nullopt;
}

// TGA: no signature, so the header must hold values that a TGA file can have.
std::optional<ImageHeader> tga(const Bytes& b) {
  // Must come first, since the at() calls below are unchecked and reach up to byte 16.
  if (!b.has(0, 18)) return std::nullopt;
  const unsigned color_map_type = b.at(1), image_type = b.at(2), depth = b.at(16);
  const bool known_type = image_type == 1 || image_type == 2 || image_type == 3 || image_type == 9 ||
                          image_type == 10 || image_type == 11;
  const bool known_depth = depth == 1 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
  if (color_map_type > 1 || !known_type || !known_depth) return std::nullopt;
  return sized(ImageFormat::Tga, b.le(12, 2), b.le(14, 2));
}

}  // namespace

// TGA is tried last because its test is weak and could claim data that has a signature. Once a
// signature matches, a failed parse returns nothing and TGA is not tried.
std::optional<ImageHeader> read_image_header(std::string_view data) {
  const Bytes b(data);
  auto space_at = [&](std::size_t i) { return b.has(i, 1) && ascii_is_space(static_cast<char>(b.at(i))); };
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with("\xff\xd8\xff")) return jpeg(b);
  if (b.starts_with("BM")) return bmp(b);
  // The explicit lengths are needed because the signatures contain NUL bytes, at which a plain
  // literal would end: "MM\0*" would shrink to "MM".
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4)) ||
      b.starts_with(std::string_view("II+\0", 4)) || b.starts_with(std::string_view("MM\0+", 4)))
    return tiff(b);
  if (b.starts_with("RIFF") && b.equals(8, "WEBP")) return webp(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return read_gif_header(data);
  if (b.starts_with("\x59\xa6\x6a\x95")) return sized(ImageFormat::SunRaster, b.be(4, 4), b.be(8, 4));
  if (b.starts_with("#?RGBE") || b.starts_with("#?RADIANCE")) return hdr(data);
  if (b.starts_with("\xff\x4f\xff\x51")) return j2k_codestream(b, 0);
  if (b.starts_with(std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) return jp2(b);
  if (b.size() >= 3 && data[0] == 'P' && space_at(2)) {
    if (data[1] >= '1' && data[1] <= '6') return pnm(data, ImageFormat::Pnm);
    if (data[1] == '7') return pam(data);
    if (data[1] == 'F' || data[1] == 'f') return pnm(data, ImageFormat::Pfm);
  }
  return tga(b);
}

// Divides because width * height could overflow 64 bits. With a limit of 178956970 and a width of
// 20000 the quotient is 8947, so a height of 8947 passes and 8948 raises. A zero width passes,
// which also avoids dividing by zero.
void check_pixel_limit(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width != 0 && height > max_pixels / width)
    raise(ErrorKind::Value, "Image of " + std::to_string(width) + "x" + std::to_string(height) +
                                " pixels exceeds the limit of " + std::to_string(max_pixels) + " pixels");
}

}  // namespace vt::image
