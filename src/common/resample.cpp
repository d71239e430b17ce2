#include "common/resample.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"

namespace vt::resample {
namespace {

// Fixed-point precision of the coefficients: 32 bits less 8 for the pixel value, less 2 for
// sign and headroom, as the reference implementation uses.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = std::int32_t{1} << (kPrecisionBits - 1);

// Per output position: the first source index, the number of taps and the taps themselves.
struct Coefficients {
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // out_size * ksize
};

double triangle(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) { return -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

struct FilterShape {
  double (*weight)(double);
  double support;
};

FilterShape shape_of(Filter filter) {
  return filter == Filter::Lanczos ? FilterShape{lanczos, 3.0} : FilterShape{triangle, 1.0};
}

// Double-precision coefficients exactly as the reference computes them (same operations in the
// same order, so the same rounding), then quantised to kPrecisionBits fractional bits.
Coefficients precompute(int in_size, int out_size, const FilterShape& filter) {
  const float in0 = 0.0f;
  const float in1 = static_cast<float>(in_size);
  const double scale = static_cast<double>(in1 - in0) / out_size;
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = filter.support * filterscale;
  Coefficients c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
  std::vector<double> k(c.ksize);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = filter.weight((x + xmin - center + 0.5) * ss);
      k[x] = w;
      ww += w;
    }
    std::int32_t* out = &c.weights[static_cast<std::size_t>(xx) * c.ksize];
    for (int x = 0; x < xmax; ++x) {
      const double v = ww != 0.0 ? k[x] / ww : k[x];
      out[x] = v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << kPrecisionBits))
                     : static_cast<std::int32_t>(0.5 + v * (1 << kPrecisionBits));
    }
    c.first[xx] = xmin;
    c.count[xx] = xmax;
  }
  return c;
}

inline std::uint8_t clip8(std::int32_t ss) {
  const std::int32_t v = ss >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

template <int C, int N>
inline void taps(const std::uint8_t* p, const std::int32_t* k, std::int32_t* ss) {
  for (int x = 0; x < N; ++x)
    for (int c = 0; c < C; ++c) ss[c] += p[x * C + c] * k[x];
}

template <int C>
void horizontal_row(const std::uint8_t* in, std::uint8_t* out, int out_width,
                    const Coefficients& h) {
  for (int xx = 0; xx < out_width; ++xx) {
    const std::int32_t* k = &h.weights[static_cast<std::size_t>(xx) * h.ksize];
    const std::uint8_t* p = in + static_cast<std::ptrdiff_t>(h.first[xx]) * C;
    const int n = h.count[xx];
    std::int32_t ss[C];
    for (int c = 0; c < C; ++c) ss[c] = kHalf;
    // Fixed tap counts unroll fully; they cover reductions up to about 4x.
    switch (n) {
      case 2: taps<C, 2>(p, k, ss); break;
      case 3: taps<C, 3>(p, k, ss); break;
      case 4: taps<C, 4>(p, k, ss); break;
      case 5: taps<C, 5>(p, k, ss); break;
      case 6: taps<C, 6>(p, k, ss); break;
      case 7: taps<C, 7>(p, k, ss); break;
      case 8: taps<C, 8>(p, k, ss); break;
      case 9: taps<C, 9>(p, k, ss); break;
      default:
        for (int x = 0; x < n; ++x)
          for (int c = 0; c < C; ++c) ss[c] += p[x * C + c] * k[x];
    }
    for (int c = 0; c < C; ++c) out[xx * C + c] = clip8(ss[c]);
  }
}

void horizontal_row(int channels, const std::uint8_t* in, std::uint8_t* out, int out_width,
                    const Coefficients& h) {
  switch (channels) {
    case 1: return horizontal_row<1>(in, out, out_width, h);
    case 2: return horizontal_row<2>(in, out, out_width, h);
    case 3: return horizontal_row<3>(in, out, out_width, h);
    default: return horizontal_row<4>(in, out, out_width, h);
  }
}

// One vertical pass for output row yy over rows of `row_bytes` bytes, rounded to 8 bits.
template <typename RowAt>
void vertical_row(const Coefficients& v, int yy, std::size_t row_bytes, RowAt&& row_at,
                  std::vector<std::int32_t>& acc, std::uint8_t* out) {
  std::fill(acc.begin(), acc.end(), kHalf);
  const std::int32_t* k = &v.weights[static_cast<std::size_t>(yy) * v.ksize];
  const int y0 = v.first[yy];
  const int n = v.count[yy];
  std::int32_t* a = acc.data();
  for (int y = 0; y < n; ++y) {
    const std::uint8_t* in = row_at(y0 + y);
    const std::int32_t w = k[y];
    for (std::size_t i = 0; i < row_bytes; ++i) a[i] += in[i] * w;
  }
  for (std::size_t i = 0; i < row_bytes; ++i) out[i] = clip8(a[i]);
}

// Runs both passes for output rows [row_begin, row_end) and hands each finished 8-bit output
// row (interleaved, out_width * channels bytes) to emit(row_index, bytes).
// The pass order follows the reference: horizontal first, unless the height shrinks by more
// than twice as many pixels as the width does.
template <typename Emit>
void resize_band(const ImageView& src, int out_width, const Coefficients* h,
                 const Coefficients* v, bool horizontal_first, int row_begin, int row_end,
                 Emit&& emit) {
  const int channels = src.channels;
  const std::size_t row_bytes = static_cast<std::size_t>(out_width) * channels;
  auto src_row = [&](int y) { return src.data + static_cast<std::ptrdiff_t>(y) * src.stride; };
  std::vector<std::uint8_t> row(row_bytes);

  if (!horizontal_first) {
    // Vertical pass over full source rows, then the horizontal pass on the one row made.
    const std::size_t src_bytes = static_cast<std::size_t>(src.width) * channels;
    std::vector<std::int32_t> acc(src_bytes);
    std::vector<std::uint8_t> column_pass(src_bytes);
    for (int yy = row_begin; yy < row_end; ++yy) {
      vertical_row(*v, yy, src_bytes, src_row, acc, column_pass.data());
      horizontal_row(channels, column_pass.data(), row.data(), out_width, *h);
      emit(yy, row.data());
    }
    return;
  }

  // Source rows this band reads.
  int first = row_begin, last = row_end;
  if (v) {
    first = v->first[row_begin];
    last = first;
    for (int yy = row_begin; yy < row_end; ++yy) {
      first = std::min(first, v->first[yy]);
      last = std::max(last, v->first[yy] + v->count[yy]);
    }
  }
  // Horizontal pass into a band buffer, or the source rows themselves when the width is kept.
  std::vector<std::uint8_t> band;
  auto pass_row = [&](int y) -> const std::uint8_t* {
    if (h) return band.data() + static_cast<std::size_t>(y - first) * row_bytes;
    return src_row(y);
  };
  if (h) {
    band.resize(static_cast<std::size_t>(last - first) * row_bytes);
    for (int y = first; y < last; ++y) {
      horizontal_row(channels, src_row(y),
                     band.data() + static_cast<std::size_t>(y - first) * row_bytes, out_width, *h);
    }
  }
  if (!v) {
    for (int yy = row_begin; yy < row_end; ++yy) emit(yy, pass_row(yy));
    return;
  }
  std::vector<std::int32_t> acc(row_bytes);
  for (int yy = row_begin; yy < row_end; ++yy) {
    vertical_row(*v, yy, row_bytes, pass_row, acc, row.data());
    emit(yy, row.data());
  }
}

int pick_threads(int requested, int out_width, int out_height, int channels) {
  if (requested > 0) return std::min(requested, std::max(1, out_height));
  const long long work = static_cast<long long>(out_width) * out_height * channels;
  if (work < 200000) return 1;
  // Cores this process may run on (its affinity), not all cores of the machine.
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) hw = std::max(1, CPU_COUNT(&set));
  const int by_rows = std::max(1, out_height / 32);
  return std::max(1, std::min({hw, 8, by_rows}));
}

void check(const ImageView& src, int out_width, int out_height, const void* out) {
  if (!src.data || !out) raise(ErrorKind::Value, "resample: null image buffer");
  if (src.width <= 0 || src.height <= 0)
    raise(ErrorKind::Value, "resample: source image is empty");
  if (out_width <= 0 || out_height <= 0)
    raise(ErrorKind::Value, "resample: output size must be positive");
  if (src.channels < 1 || src.channels > 4)
    raise(ErrorKind::Value, "resample: channels must be 1 to 4, got " + std::to_string(src.channels));
  if (src.stride < static_cast<std::ptrdiff_t>(src.width) * src.channels)
    raise(ErrorKind::Value, "resample: row stride is shorter than a row");
}

// Coefficients per axis; none for an axis whose size is kept (the reference skips that pass).
template <typename Emit>
void run(const ImageView& src, int out_width, int out_height, int threads, Emit&& emit,
         Filter filter = Filter::Bilinear) {
  const FilterShape shape = shape_of(filter);
  Coefficients hc, vc;
  const Coefficients* h = nullptr;
  const Coefficients* v = nullptr;
  if (out_width != src.width) {
    hc = precompute(src.width, out_width, shape);
    h = &hc;
  }
  if (out_height != src.height) {
    vc = precompute(src.height, out_height, shape);
    v = &vc;
  }
  const int shrink_y = src.height - out_height;
  const bool horizontal_first = !(shrink_y > 0 && shrink_y > (src.width - out_width) * 2);
  const int n = pick_threads(threads, out_width, out_height, src.channels);
  if (n == 1) {
    resize_band(src, out_width, h, v, horizontal_first || !h, 0, out_height, emit);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(n - 1);
  auto band_start = [&](int i) { return static_cast<int>(static_cast<long long>(out_height) * i / n); };
  for (int i = 1; i < n; ++i) {
    workers.emplace_back([&, i] {
      resize_band(src, out_width, h, v, horizontal_first || !h, band_start(i), band_start(i + 1),
                  emit);
    });
  }
  resize_band(src, out_width, h, v, horizontal_first || !h, 0, band_start(1), emit);
  for (auto& t : workers) t.join();
}

}  // namespace

void resize(const ImageView& src, int out_width, int out_height, Filter filter, std::uint8_t* out,
            std::ptrdiff_t out_stride, int threads) {
  check(src, out_width, out_height, out);
  const std::size_t row_bytes = static_cast<std::size_t>(out_width) * src.channels;
  if (out_stride == 0) out_stride = static_cast<std::ptrdiff_t>(row_bytes);
  if (out_stride < static_cast<std::ptrdiff_t>(row_bytes))
    raise(ErrorKind::Value, "resample: output row stride is shorter than a row");
  run(
      src, out_width, out_height, threads,
      [&](int yy, const std::uint8_t* row) {
        std::copy(row, row + row_bytes, out + static_cast<std::ptrdiff_t>(yy) * out_stride);
      },
      filter);
}

void resize_bilinear(const ImageView& src, int out_width, int out_height, std::uint8_t* out,
                     std::ptrdiff_t out_stride, int threads) {
  resize(src, out_width, out_height, Filter::Bilinear, out, out_stride, threads);
}

void resize_to_chw(const ImageView& src, int out_width, int out_height, const Normalization& norm,
                   float* out, int threads) {
  check(src, out_width, out_height, out);
  const int channels = src.channels;
  // 256 possible byte values per channel: the normalised float of each is computed once, in the
  // same float32 operations as the numpy reference.
  std::array<std::array<float, 256>, 4> lut{};
  std::array<int, 4> source_channel{};
  for (int c = 0; c < channels; ++c) {
    source_channel[c] = norm.reverse_channels ? channels - 1 - c : c;
    for (int b = 0; b < 256; ++b) {
      volatile float scaled = static_cast<float>(b) / norm.divisor;
      volatile float centred = scaled - norm.mean[c];
      lut[c][b] = centred / norm.std[c];
    }
  }
  const std::size_t plane = static_cast<std::size_t>(out_width) * out_height;
  run(src, out_width, out_height, threads, [&](int yy, const std::uint8_t* row) {
    for (int c = 0; c < channels; ++c) {
      const float* table = lut[c].data();
      const std::uint8_t* in = row + source_channel[c];
      float* dst = out + plane * c + static_cast<std::size_t>(yy) * out_width;
      for (int xx = 0; xx < out_width; ++xx) dst[xx] = table[in[xx * channels]];
    }
  });
}

}  // namespace vt::resample
