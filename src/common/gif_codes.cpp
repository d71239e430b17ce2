#include "common/gif_codes.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vt::image {
namespace {

constexpr unsigned kTableSize = 4096;  // codes of at most 12 bits

// Codes packed least significant bit first into data sub-blocks.
class CodeReader {
 public:
  explicit CodeReader(std::string_view sub_blocks) : data_(sub_blocks) {}

  // The next code of `width` bits; false at the end of the data or at an empty sub-block.
  bool next(unsigned width, unsigned& code) {
    while (held_ < width) {
      if (left_ == 0) {
        if (at_ >= data_.size()) return false;
        left_ = byte(at_++);
        if (left_ == 0 || left_ > data_.size() - at_) return false;
      }
      bits_ |= std::uint32_t{byte(at_++)} << held_;
      held_ += 8;
      --left_;
    }
    code = bits_ & ((1u << width) - 1);
    bits_ >>= width;
    held_ -= width;
    return true;
  }

 private:
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }

  std::string_view data_;
  std::size_t at_ = 0;
  std::size_t left_ = 0;  // bytes left in the current sub-block
  std::uint32_t bits_ = 0;
  unsigned held_ = 0;
};

}  // namespace

bool gif_codes_defined(std::string_view sub_blocks, unsigned code_size, std::uint64_t pixels) {
  if (code_size > 8) return true;  // giflib refuses the frame
  const unsigned clear = 1u << code_size, end = clear + 1;
  std::array<std::uint16_t, kTableSize> length{};  // the pixels that each defined code stands for
  auto pixels_of = [&](unsigned code) -> std::uint64_t { return code < clear ? 1 : length[code]; };
  CodeReader reader(sub_blocks);
  unsigned next = clear + 2;  // the entry that the next code defines
  int previous = -1;          // none yet, or after a clear code
  while (pixels > 0) {
    // A code is as wide as the entry it defines needs (giflib widens its codes so).
    const unsigned width =
        previous < 0 ? code_size + 1 : std::clamp(static_cast<unsigned>(std::bit_width(next)), code_size + 1, 12u);
    unsigned code = 0;
    if (!reader.next(width, code) || code == end) return true;
    if (code == clear) {
      next = clear + 2;
      previous = -1;
      continue;
    }
    std::uint64_t count = 1;
    if (previous < 0) {
      if (code > clear) return false;
    } else {
      if (code > next) return false;
      count = code == next ? pixels_of(static_cast<unsigned>(previous)) + 1 : pixels_of(code);
      if (next < kTableSize)
        length[next++] = static_cast<std::uint16_t>(pixels_of(static_cast<unsigned>(previous)) + 1);
    }
    pixels -= std::min(pixels, count);
    previous = static_cast<int>(code);
  }
  return true;
}

}  // namespace vt::image
