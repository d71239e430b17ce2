#pragma once
// The inner loops of the resampler (common/resample.cpp): fixed-point sums of 8-bit pixels times
// 22-bit coefficients, rounded and clipped to 8 bits exactly as the image library does, and the
// conversion of finished rows to normalised float planes. Each loop has a plain version and, on
// x86-64 processors that have it, an AVX2 version chosen at run time; both give the same values.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vt::resample::kernels {

constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = std::int32_t{1} << (kPrecisionBits - 1);

// Taps of the horizontal pass per output pixel are padded to a multiple of this count (padding
// taps weigh 0), and each weight is repeated for the 4 bytes of an output pixel.
constexpr int kTapGroup = 4;

struct HorizontalTaps {
  int taps = 0;                   // a multiple of kTapGroup
  const int* first = nullptr;     // first source pixel of each output pixel
  const std::int32_t* weights = nullptr;  // out_width * taps * 4
};

// Horizontal pass over one row of `width` pixels of `channels` bytes (1 to 4). Writes
// `out_width` pixels of 4 bytes: the channels, then zeros. Reads nothing outside the row.
void horizontal(const std::uint8_t* in, int width, int channels, const HorizontalTaps& h, int out_width,
                std::uint8_t* out);

// Vertical pass: out[i] = clip8(sum over k < n of rows[k][i] * weights[k]) for i < bytes.
void vertical(const std::uint8_t* const* rows, const std::int32_t* weights, int n, std::size_t bytes,
              std::uint8_t* out);

// How bytes become floats: plane c takes byte `source[c]` of each pixel and holds
// ((float)v / divisor - mean[c]) / std[c] in 32-bit float arithmetic.
struct PlaneConversion {
  int planes = 3;
  std::array<int, 4> source{0, 1, 2, 3};
  float divisor = 255.0f;
  std::array<float, 4> mean{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> std{1.0f, 1.0f, 1.0f, 1.0f};
};

// One row of `width` pixels of `pixel_bytes` bytes into `planes` float rows, plane c written to
// out[c * plane_stride .. + width).
void to_planes(const std::uint8_t* row, int width, int pixel_bytes, const PlaneConversion& conversion,
               float* out, std::size_t plane_stride);

}  // namespace vt::resample::kernels
