#include "common/gif_layout.hpp"

#include <cstdint>

namespace vt::image {
namespace {

constexpr std::string_view kTruncated = "GIF data is truncated";

class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  // The next `count` bytes; nothing when fewer are left.
  std::optional<std::string_view> take(std::size_t count) {
    if (count > data_.size() - at_) return std::nullopt;
    const std::string_view bytes = data_.substr(at_, count);
    at_ += count;
    return bytes;
  }

  std::optional<unsigned> byte() {
    const auto bytes = take(1);
    if (!bytes) return std::nullopt;
    return static_cast<unsigned char>((*bytes)[0]);
  }

  std::size_t at() const { return at_; }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

unsigned le16(std::string_view bytes, std::size_t at) { return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8; }

// The colour table that the flags of a screen or image descriptor announce: 2^(n+1) entries of
// 3 bytes, n their low 3 bits. Empty when there is none, nothing when the data ends inside it.
std::optional<std::string_view> colour_table(Cursor& in, unsigned flags) {
  if ((flags & 0x80) == 0) return std::string_view();
  return in.take(std::size_t{3} << ((flags & 7) + 1));
}

// Reads an extension after its introducer: its label, then data sub-blocks up to an empty one.
// Returns why the file is refused, if it is.
std::optional<std::string_view> read_extension(Cursor& in, int& transparent) {
  const auto label = in.byte();
  if (!label) return kTruncated;
  for (bool first = true;; first = false) {
    const auto length = in.byte();
    if (!length) return kTruncated;
    if (*length == 0) return std::nullopt;
    const auto block = in.take(*length);
    if (!block) return kTruncated;
    if (first && *label == 0xF9) {
      const bool gives_transparent = byte_at(*block, 0) & 1;
      if (block->size() < (gives_transparent ? 4u : 3u)) return "GIF graphic control extension is damaged";
      if (gives_transparent) transparent = static_cast<int>(byte_at(*block, 3));
    }
  }
}

// Reads an image descriptor after its separator, with its colour table and LZW code size.
std::optional<GifFrame> read_frame(Cursor& in) {
  const auto descriptor = in.take(9);
  if (!descriptor) return std::nullopt;
  const unsigned flags = byte_at(*descriptor, 8);
  const auto colours = colour_table(in, flags);
  if (!colours) return std::nullopt;
  const auto code_size = in.byte();
  if (!code_size) return std::nullopt;
  return GifFrame{le16(*descriptor, 0), le16(*descriptor, 2), le16(*descriptor, 4), le16(*descriptor, 6),
                  (flags & 0x40) != 0, *colours, *code_size, in.at()};
}

}  // namespace

GifLayout read_gif_layout(std::string_view data) {
  GifLayout gif;
  Cursor in(data);
  const auto stamp = in.take(6);
  const auto screen = in.take(7);
  if (stamp && !stamp->starts_with("GIF")) {
    gif.failure = "GIF screen descriptor is damaged";
    return gif;
  }
  const auto colours = screen ? colour_table(in, byte_at(*screen, 4)) : std::nullopt;
  if (!colours) {
    gif.failure = kTruncated;
    return gif;
  }
  gif.screen = true;
  gif.width = le16(*screen, 0);
  gif.height = le16(*screen, 2);
  gif.colours = *colours;
  for (;;) {
    const auto introducer = in.byte();
    if (!introducer) {
      gif.failure = kTruncated;
      return gif;
    }
    if (*introducer == ';') {
      gif.failure = "GIF data holds no frame";
      return gif;
    }
    if (*introducer == '!') {
      if (const auto failure = read_extension(in, gif.transparent)) {
        gif.failure = *failure;
        return gif;
      }
    } else if (*introducer == ',') {
      gif.frame = read_frame(in);
      if (!gif.frame) gif.failure = kTruncated;
      return gif;
    }
  }
}

}  // namespace vt::image
