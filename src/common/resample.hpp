#pragma once
// Antialiased resize of 8-bit images that reproduces the image library's (Pillow's)
// Image.resize(size, BILINEAR) and Image.resize(size, LANCZOS) bit for bit: a separable filter
// (triangle or Lanczos-3) widened by the reduction factor when shrinking, fixed-point
// coefficients with 22 fractional bits, a horizontal pass rounded to 8 bits, then a vertical
// pass rounded to 8 bits.
//
// The entry points share one implementation:
//   resize, resize_bilinear  8-bit interleaved in, 8-bit interleaved out;
//   resize_to_chw            8-bit interleaved in, 32-bit float planes out (channels first),
//                            bilinear, with the channel reorder and normalisation fused into the
//                            vertical pass, so a model input tensor is written in one go with no
//                            intermediate image.
// Both are plain C++ that touch no Python object: callers release the GIL around them. Large
// outputs are made in bands of rows on the process's work pool (common/work_pool.hpp).
#include <array>
#include <cstddef>
#include <cstdint>

namespace vt::resample {

// A read-only 8-bit image: `height` rows of `width` pixels of `channels` interleaved bytes,
// rows `stride` bytes apart (stride >= width * channels).
struct ImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 to 4
  std::ptrdiff_t stride = 0;
};

// How 8-bit values become floats in resize_to_chw. Output channel c reads input channel
// (reverse_channels ? channels - 1 - c : c) and holds ((float)v / divisor - mean[c]) / std[c],
// every step in 32-bit float arithmetic, i.e. exactly what numpy gives for
// `(img.astype(np.float32) / divisor - mean) / std` with float32 mean and std.
// The defaults (mean 0, std 1) leave v / divisor unchanged.
struct Normalization {
  bool reverse_channels = false;
  float divisor = 255.0f;
  std::array<float, 4> mean{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> std{1.0f, 1.0f, 1.0f, 1.0f};
};

enum class Filter {
  Bilinear,  // triangle filter, support 1
  Lanczos,   // Lanczos-3 windowed sinc, support 3
};

// Resizes `src` to out_width x out_height with `filter` into `out` (interleaved, `src.channels`
// bytes per pixel, rows `out_stride` bytes apart; 0 means packed rows).
void resize(const ImageView& src, int out_width, int out_height, Filter filter, std::uint8_t* out,
            std::ptrdiff_t out_stride = 0, int threads = 0);

// resize() with the bilinear filter: resizes `src` to out_width x out_height into `out` (interleaved, `src.channels` bytes per
// pixel, rows `out_stride` bytes apart; 0 means packed rows). Throws std::invalid_argument on
// empty sizes, a bad channel count or a null pointer. `threads` 0 picks a count by image size.
void resize_bilinear(const ImageView& src, int out_width, int out_height, std::uint8_t* out,
                     std::ptrdiff_t out_stride = 0, int threads = 0);

// Resizes `src` to out_width x out_height and writes `src.channels` float planes of
// out_height x out_width each (channels first, rows packed) to `out`, normalised as above.
void resize_to_chw(const ImageView& src, int out_width, int out_height, const Normalization& norm,
                   float* out, int threads = 0);

}  // namespace vt::resample
