#include "common/resample_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VT_RESAMPLE_AVX2 1
#endif

namespace vt::resample::kernels {
namespace {

// Bytes a pixel's horizontal sum may load from its first tap on: `taps` pixels, and up to 16
// bytes for the last load of the wide version.
int reach(int taps, int pixel_bytes) { return taps * pixel_bytes + 16; }

inline std::uint8_t clip8(std::int32_t ss) {
  const std::int32_t v = ss >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Output pixels [x0, x1) of a row whose pixel `origin` sits at `base`.
void horizontal_plain(const std::uint8_t* base, int origin, int pixel_bytes, const HorizontalTaps& h, int x0,
                      int x1, std::uint8_t* out) {
  for (int x = x0; x < x1; ++x) {
    const std::uint8_t* p = base + static_cast<std::ptrdiff_t>(h.first[x] - origin) * pixel_bytes;
    const std::int32_t* w = h.weights + static_cast<std::ptrdiff_t>(x) * h.taps * 4;
    std::int32_t ss[4] = {kHalf, kHalf, kHalf, kHalf};
    for (int t = 0; t < h.taps; ++t)
      for (int c = 0; c < pixel_bytes; ++c) ss[c] += p[t * pixel_bytes + c] * w[t * 4 + c];
    for (int c = 0; c < 4; ++c) out[x * 4 + c] = c < pixel_bytes ? clip8(ss[c]) : 0;
  }
}

void vertical_plain(const std::uint8_t* const* rows, const std::int32_t* weights, int n, std::size_t begin,
                    std::size_t bytes, std::uint8_t* out) {
  for (std::size_t i = begin; i < bytes; ++i) {
    std::int32_t ss = kHalf;
    for (int k = 0; k < n; ++k) ss += rows[k][i] * weights[k];
    out[i] = clip8(ss);
  }
}

void to_planes_plain(const std::uint8_t* row, int begin, int width, int pixel_bytes, const PlaneConversion& conv,
                     float* out, std::size_t plane_stride) {
  for (int c = 0; c < conv.planes; ++c) {
    float* dst = out + c * plane_stride;
    const std::uint8_t* in = row + conv.source[c];
    for (int x = begin; x < width; ++x) {
      const float scaled = static_cast<float>(in[x * pixel_bytes]) / conv.divisor;
      dst[x] = (scaled - conv.mean[c]) / conv.std[c];
    }
  }
}

#ifdef VT_RESAMPLE_AVX2

bool has_avx2() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

// Four taps (a 16-byte load holding 4 pixels of `PB` bytes) per step, widened to 4 bytes a
// pixel; every product fits 32 bits, so the integer sums equal the plain loop's in any order.
// Products of one output pixel, taps 0-1 and 2-3 of every step in the two halves: four taps
// (a 16-byte load holding 4 pixels of `PB` bytes, widened to 4 bytes a pixel) per step. Every
// product fits 32 bits, so the integer sums equal the plain loop's in any order.
template <int PB>
__attribute__((target("avx2"))) inline __m256i products_avx2(const std::uint8_t* p, const std::int32_t* w,
                                                              int steps) {
  const __m128i widen = PB == 3 ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i acc = _mm256_setzero_si256();
  for (int s = 0; s < steps; ++s) {
    __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s * 4 * PB));
    if (PB == 3) pixels = _mm_shuffle_epi8(pixels, widen);
    const __m256i* ws = reinterpret_cast<const __m256i*>(w + s * 16);
    acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(pixels), _mm256_loadu_si256(ws)));
    acc = _mm256_add_epi32(
        acc, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(pixels, 8)), _mm256_loadu_si256(ws + 1)));
  }
  return acc;
}

// Sums rounded, shifted and clipped to 0..255 by the saturating packs: the 4 bytes of each
// 128-bit half come first in that half.
__attribute__((target("avx2"))) inline __m256i clip_avx2(__m256i sums) {
  const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(kHalf)), kPrecisionBits);
  const __m256i words = _mm256_packs_epi32(v, v);
  return _mm256_packus_epi16(words, words);
}

// Two output pixels per round, their sums folded and clipped together.
template <int PB, int Steps>
__attribute__((target("avx2"))) void horizontal_avx2(const std::uint8_t* base, int origin, const HorizontalTaps& h,
                                                      int x0, int x1, std::uint8_t* out) {
  // Locals, not fields of `h`: stores through `out` could alias those as far as the compiler knows.
  const int taps = h.taps;
  const int steps = Steps > 0 ? Steps : taps / 4;
  const int* first = h.first;
  const std::int32_t* weights = h.weights;
  auto pixel = [&](int x) { return base + static_cast<std::ptrdiff_t>(first[x] - origin) * PB; };
  auto taps_of = [&](int x) { return weights + static_cast<std::ptrdiff_t>(x) * taps * 4; };
  int x = x0;
  for (; x + 2 <= x1; x += 2) {
    const __m256i a = products_avx2<PB>(pixel(x), taps_of(x), steps);
    const __m256i b = products_avx2<PB>(pixel(x + 1), taps_of(x + 1), steps);
    const __m256i bytes =
        clip_avx2(_mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)));
    const std::int32_t left = _mm256_cvtsi256_si32(bytes);
    const std::int32_t right = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    std::memcpy(out + x * 4, &left, 4);
    std::memcpy(out + x * 4 + 4, &right, 4);
  }
  if (x < x1) {
    const __m256i a = products_avx2<PB>(pixel(x), taps_of(x), steps);
    const std::int32_t bytes = _mm256_cvtsi256_si32(clip_avx2(_mm256_add_epi32(a, _mm256_permute2x128_si256(a, a, 0x11))));
    std::memcpy(out + x * 4, &bytes, 4);
  }
}

template <int PB>
void horizontal_avx2_steps(const std::uint8_t* base, int origin, const HorizontalTaps& h, int x0, int x1,
                           std::uint8_t* out) {
  switch (h.taps / 4) {
    case 1: return horizontal_avx2<PB, 1>(base, origin, h, x0, x1, out);
    case 2: return horizontal_avx2<PB, 2>(base, origin, h, x0, x1, out);
    case 3: return horizontal_avx2<PB, 3>(base, origin, h, x0, x1, out);
    default: return horizontal_avx2<PB, 0>(base, origin, h, x0, x1, out);
  }
}

// 16 bytes per step, every row's weight applied to two vectors of 8 sums.
__attribute__((target("avx2"))) void vertical_avx2(const std::uint8_t* const* rows, const std::int32_t* weights,
                                                    int n, std::size_t bytes, std::uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(kHalf);
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m256i lo = half, hi = half;
    for (int k = 0; k < n; ++k) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      const __m256i w = _mm256_set1_epi32(weights[k]);
      lo = _mm256_add_epi32(lo, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(pixels), w));
      hi = _mm256_add_epi32(hi, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(pixels, 8)), w));
    }
    lo = _mm256_srai_epi32(lo, kPrecisionBits);
    hi = _mm256_srai_epi32(hi, kPrecisionBits);
    // packs works within 128-bit lanes: put the four 64-bit quarters back in order.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8);
    const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  vertical_plain(rows, weights, n, i, bytes, out);
}

// 8 pixels of `PB` (3 or 4) bytes per step, as 4-byte lanes; division and subtraction are the
// same IEEE operations as the plain loop's, so the floats are the same. Returns the pixels done:
// each step loads 32 bytes, so 3-byte pixels stop short of the row's last few.
template <int PB>
__attribute__((target("avx2"))) int to_planes_avx2(const std::uint8_t* row, int width, const PlaneConversion& conv,
                                                    float* out, std::size_t plane_stride) {
  const __m256 divisor = _mm256_set1_ps(conv.divisor);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  // Pixels 4-7 of three bytes start at byte 12: move dwords 3-6 into the upper half, then widen
  // each half's four pixels to four bytes.
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  const __m256i widen = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                         -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const int stop = PB == 4 ? width - 8 : (width * 3 - 32) / 3;
  int x = 0;
  for (; x <= stop; x += 8) {
    __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x * PB));
    if (PB == 3) pixels = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(pixels, halves), widen);
    for (int c = 0; c < conv.planes; ++c) {
      const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(pixels, _mm256_set1_epi32(8 * conv.source[c])), byte);
      const __m256 scaled = _mm256_div_ps(_mm256_cvtepi32_ps(v), divisor);
      const __m256 value =
          _mm256_div_ps(_mm256_sub_ps(scaled, _mm256_set1_ps(conv.mean[c])), _mm256_set1_ps(conv.std[c]));
      _mm256_storeu_ps(out + c * plane_stride + x, value);
    }
  }
  return x;
}

#endif

}  // namespace

void horizontal(const std::uint8_t* in, int width, int channels, const HorizontalTaps& h, int out_width,
                std::uint8_t* out) {
  // Pixels whose loads would run past the row's end read from a copy of that end with zeros after it.
  const int pixel_bytes = channels;
  const int row_bytes = width * pixel_bytes;
  int safe = out_width;
  while (safe > 0 && h.first[safe - 1] * pixel_bytes + reach(h.taps, pixel_bytes) > row_bytes) --safe;
  auto body = [&](const std::uint8_t* base, int origin, int x0, int x1) {
#ifdef VT_RESAMPLE_AVX2
    if (has_avx2() && pixel_bytes == 3) return horizontal_avx2_steps<3>(base, origin, h, x0, x1, out);
    if (has_avx2() && pixel_bytes == 4) return horizontal_avx2_steps<4>(base, origin, h, x0, x1, out);
#endif
    horizontal_plain(base, origin, pixel_bytes, h, x0, x1, out);
  };
  body(in, 0, 0, safe);
  if (safe == out_width) return;
  const int origin = h.first[safe];
  thread_local std::vector<std::uint8_t> tail;
  const std::size_t kept = static_cast<std::size_t>(width - origin) * pixel_bytes;
  tail.assign(kept + reach(h.taps, pixel_bytes), 0);
  std::memcpy(tail.data(), in + static_cast<std::ptrdiff_t>(origin) * pixel_bytes, kept);
  body(tail.data(), origin, safe, out_width);
}

void vertical(const std::uint8_t* const* rows, const std::int32_t* weights, int n, std::size_t bytes,
              std::uint8_t* out) {
#ifdef VT_RESAMPLE_AVX2
  if (has_avx2()) return vertical_avx2(rows, weights, n, bytes, out);
#endif
  vertical_plain(rows, weights, n, 0, bytes, out);
}

void to_planes(const std::uint8_t* row, int width, int pixel_bytes, const PlaneConversion& conversion, float* out,
               std::size_t plane_stride) {
  int done = 0;
#ifdef VT_RESAMPLE_AVX2
  if (pixel_bytes == 4 && has_avx2()) done = to_planes_avx2<4>(row, width, conversion, out, plane_stride);
  if (pixel_bytes == 3 && has_avx2()) done = to_planes_avx2<3>(row, width, conversion, out, plane_stride);
#endif
  to_planes_plain(row, done, width, pixel_bytes, conversion, out, plane_stride);
}

}  // namespace vt::resample::kernels
