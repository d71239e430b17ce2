#include "common/gif_pixels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace vt::image {
namespace {

constexpr unsigned kMaxCodes = 4096;  // codes of at most 12 bits have table entries
constexpr unsigned kMaxWidth = 12;
// Strings are copied 16 bytes at a time: past its last byte a copy may read up to this many bytes.
constexpr std::size_t kChunk = 16;

// The payload of the whole data sub-blocks before the first empty one, followed by 8 zero bytes so
// that codes can be read 8 bytes at a time.
std::vector<unsigned char> whole_sub_blocks(std::string_view data) {
  std::size_t size = 0, at = 0;
  for (std::size_t length; at < data.size(); at += 1 + length) {
    length = static_cast<unsigned char>(data[at]);
    if (length == 0 || length >= data.size() - at) break;
    size += length;
  }
  std::vector<unsigned char> bytes(size + 8);
  unsigned char* out = bytes.data();
  for (std::size_t from = 0; from < at;) {
    const std::size_t length = static_cast<unsigned char>(data[from]);
    std::memcpy(out, data.data() + from + 1, length);
    out += length;
    from += 1 + length;
  }
  return bytes;
}

// Where the next pixel goes: rows in the order the file holds them (four passes when interlaced).
class Rows {
 public:
  Rows(cv::Mat& out, const GifFrame& frame)
      : out_(out), left_(frame.left), top_(frame.top), width_(frame.width), height_(frame.height),
        passes_(frame.interlaced ? kInterlaced : kInOrder), last_pass_(frame.interlaced ? 3 : 0) {
    row_ = out_.ptr<unsigned char>(static_cast<int>(top_)) + 3 * std::size_t{left_};
  }

  bool done() const { return done_; }
  unsigned room() const { return width_ - x_; }  // pixels left in the current row
  unsigned char* at() const { return row_ + 3 * std::size_t{x_}; }

  void advance(unsigned pixels) {
    x_ += pixels;
    if (x_ < width_) return;
    x_ = 0;
    y_ += passes_[pass_].step;
    while (y_ >= height_) {
      if (pass_ == last_pass_) {
        done_ = true;
        return;
      }
      y_ = passes_[++pass_].first_row;
    }
    row_ = out_.ptr<unsigned char>(static_cast<int>(top_ + y_)) + 3 * std::size_t{left_};
  }

 private:
  struct Pass {
    unsigned first_row, step;
  };
  static constexpr Pass kInOrder[] = {{0, 1}};
  static constexpr Pass kInterlaced[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

  cv::Mat& out_;
  unsigned left_, top_, width_, height_;
  const Pass* passes_;
  unsigned last_pass_, pass_ = 0;
  unsigned x_ = 0, y_ = 0;
  unsigned char* row_;
  bool done_ = false;
};

// A code's string of palette indices: its prefix code's string followed by `last`.
struct Entry {
  // Where the colours of all but the last of the string's pixels lie one after another in memory:
  // the picture, where the code that defined the entry was written, or a literal's colour. Null
  // where the string crossed a row end there.
  const unsigned char* pixels;
  std::uint16_t prefix;
  std::uint16_t length;
  std::uint8_t last;
  std::uint8_t first;
};

inline void put(unsigned char* pixel, const cv::Vec3b& colour) {
  pixel[0] = colour[0];
  pixel[1] = colour[1];
  pixel[2] = colour[2];
}

class Decoder {
 public:
  Decoder(const GifFrame& frame, const GifColours& colours, cv::Mat& out)
      : colours_(colours), rows_(out, frame), code_size_(frame.code_size), clear_(1u << frame.code_size) {
    for (std::size_t k = 0; k < colours.size(); ++k) std::memcpy(literals_ + 3 * k, colours[k].val, 3);
    for (unsigned code = 0; code < std::min(clear_, kMaxCodes); ++code) {
      const auto index = static_cast<std::uint8_t>(code);
      table_[code] = {literals_ + 3 * std::size_t{index}, 0, 1, index, index};
    }
  }

  GifPixels run(const std::vector<unsigned char>& bytes) {
    const unsigned end = clear_ + 1;
    const std::uint64_t bits = std::uint64_t{bytes.size() - 8} * 8;
    std::uint64_t read = 0;
    unsigned width = 0, next = 0;
    unsigned previous = kNone;
    auto restart = [&] {
      width = code_size_ + 1;
      next = clear_ + 2;
      previous = kNone;
    };
    restart();
    for (;;) {
      if (read + width > bits) return GifPixels::Truncated;
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + (read >> 3), sizeof word);
      const auto code = static_cast<unsigned>(word >> (read & 7)) & ((1u << width) - 1);
      read += width;
      if (code == clear_) {
        restart();
        continue;
      }
      if (code == end) return GifPixels::Truncated;
      if (previous == kNone) {
        if (code > clear_) return GifPixels::Damaged;
        write(code);
      } else {
        if (code > next) return GifPixels::Damaged;
        if (next < kMaxCodes) {
          define(next, previous, code == next ? table_[previous].first : table_[code].first);
          if (next == (1u << width) - 1 && width < kMaxWidth) ++width;
          ++next;
          write(code);
        } else if (code == next) {
          // Only with code size 12, whose table has no room for entries past its clear and end codes.
          if (previous >= kMaxCodes) return GifPixels::Damaged;
          write(previous);
          written_ = nullptr;
          if (!rows_.done()) {
            put(rows_.at(), colours_[table_[previous].first]);
            rows_.advance(1);
          }
        } else {
          write(code);
        }
      }
      if (rows_.done()) return GifPixels::Whole;
      previous = code;
    }
  }

 private:
  static constexpr unsigned kNone = ~0u;

  // Defines entry `code` as the previous code's string followed by `last`: the previous string
  // where it was just written, and the pixel at the cursor, which the next string starts with.
  void define(unsigned code, unsigned previous, std::uint8_t last) {
    const Entry& before = table_[previous];
    const bool in_place = written_ && written_ + 3 * std::size_t{before.length} == rows_.at();
    table_[code] = {in_place ? written_ : nullptr, static_cast<std::uint16_t>(previous),
                    static_cast<std::uint16_t>(before.length + 1), last, before.first};
  }

  // Writes the colours of `code`'s string at the cursor, row after row until the frame is whole.
  // All but the last pixel are copied in chunks of 16 bytes where the bytes that a chunk writes
  // past them are still pixels of the current row yet to be decoded (they are written over later);
  // the last is written from its index, which also serves a string defined by this very code.
  [[gnu::always_inline]] void write(unsigned code) {
    const Entry& entry = table_[code];
    const unsigned length = entry.length;
    unsigned char* const start = rows_.at();
    const std::size_t bytes = 3 * std::size_t{length - 1};
    const std::size_t chunks = std::max(kChunk, (bytes + kChunk - 1) & ~(kChunk - 1));
    if (entry.pixels && length <= rows_.room() && chunks <= 3 * std::size_t{rows_.room()}) {
      std::size_t at = 0;
      do {
        // Through a copy: a string defined by this very code ends where it is being written.
        unsigned char chunk[kChunk];
        std::memcpy(chunk, entry.pixels + at, kChunk);
        std::memcpy(start + at, chunk, kChunk);
        at += kChunk;
      } while (at < bytes);
      put(start + bytes, colours_[entry.last]);
      written_ = start;
      rows_.advance(length);
      return;
    }
    write_by_prefixes(code);
  }

  [[gnu::noinline]] void write_by_prefixes(unsigned code) {
    const unsigned length = table_[code].length;
    written_ = length <= rows_.room() ? rows_.at() : nullptr;
    std::uint8_t indices[kMaxCodes];
    for (unsigned k = length; k > 0; --k) {
      indices[k - 1] = table_[code].last;
      code = table_[code].prefix;
    }
    for (unsigned k = 0; k < length && !rows_.done();) {
      const unsigned n = std::min(rows_.room(), length - k);
      unsigned char* pixel = rows_.at();
      for (unsigned i = 0; i < n; ++i) put(pixel + 3 * std::size_t{i}, colours_[indices[k + i]]);
      k += n;
      rows_.advance(n);
    }
  }

  const GifColours& colours_;
  Rows rows_;
  unsigned code_size_, clear_;
  unsigned char literals_[3 * 256 + kChunk] = {};  // each index's colour, as a literal's pixels
  Entry table_[kMaxCodes];
  const unsigned char* written_ = nullptr;  // where the last code's string starts, when in one row
};

}  // namespace

cv::Mat make_gif_picture(int rows, int cols) {
  const auto bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3;
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) - kChunk) throw std::bad_alloc();
  const cv::Mat memory(1, static_cast<int>(bytes + kChunk), CV_8U);
  return memory.colRange(0, static_cast<int>(bytes)).reshape(3, rows);
}

GifPixels decode_gif_pixels(std::string_view sub_blocks, const GifFrame& frame, const GifColours& colours,
                            cv::Mat& out) {
  const auto decoder = std::make_unique<Decoder>(frame, colours, out);  // 64 KiB of table, off the stack
  return decoder->run(whole_sub_blocks(sub_blocks));
}

}  // namespace vt::image
