#include "common/resample.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/resample_kernels.hpp"
#include "common/work_pool.hpp"

namespace vt::resample {
namespace {

// Fixed-point precision of the coefficients: 32 bits less 8 for the pixel value, less 2 for
// sign and headroom, as the reference implementation uses.
using kernels::kPrecisionBits;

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

// The horizontal coefficients laid out for kernels::horizontal: a tap count rounded up to
// kernels::kTapGroup, each weight repeated for the 4 bytes of a pixel.
struct WideTaps {
  int taps = 0;
  std::vector<int> first;
  std::vector<std::int32_t> weights;

  kernels::HorizontalTaps view() const { return {taps, first.data(), weights.data()}; }
};

WideTaps widen(const Coefficients& c) {
  WideTaps wide;
  wide.taps = (c.ksize + kernels::kTapGroup - 1) / kernels::kTapGroup * kernels::kTapGroup;
  wide.first = c.first;
  const std::size_t out_size = c.first.size();
  wide.weights.assign(out_size * wide.taps * 4, 0);
  for (std::size_t x = 0; x < out_size; ++x)
    for (int t = 0; t < c.count[x]; ++t)
      for (int b = 0; b < 4; ++b) wide.weights[(x * wide.taps + t) * 4 + b] = c.weights[x * c.ksize + t];
  return wide;
}

// Both passes over one axis each. A finished output row is handed to emit(row_index, bytes,
// bytes_per_pixel): 4 after a horizontal pass (the wide layout, channels first and zeros after),
// the source's channel count when only the vertical pass ran.
struct Passes {
  const ImageView& src;
  int out_width;
  const WideTaps* h;     // none when the width is kept
  const Coefficients* v;  // none when the height is kept
  bool horizontal_first;

  const std::uint8_t* src_row(int y) const { return src.data + static_cast<std::ptrdiff_t>(y) * src.stride; }

  void horizontal(const std::uint8_t* in, std::uint8_t* out) const {
    kernels::horizontal(in, src.width, src.channels, h->view(), out_width, out);
  }

  template <typename RowAt>
  void vertical(int yy, std::size_t row_bytes, RowAt&& row_at, std::vector<const std::uint8_t*>& rows,
                std::uint8_t* out) const {
    const int y0 = v->first[yy];
    const int n = v->count[yy];
    rows.resize(n);
    for (int k = 0; k < n; ++k) rows[k] = row_at(y0 + k);
    kernels::vertical(rows.data(), &v->weights[static_cast<std::size_t>(yy) * v->ksize], n, row_bytes, out);
  }

  // Output rows [row_begin, row_end). The pass order follows the reference: horizontal first,
  // unless the height shrinks by more than twice as many pixels as the width does.
  template <typename Emit>
  void band(int row_begin, int row_end, Emit&& emit) const {
    const int channels = src.channels;
    std::vector<const std::uint8_t*> rows;
    if (!h) {
      const std::size_t row_bytes = static_cast<std::size_t>(out_width) * channels;
      std::vector<std::uint8_t> row(row_bytes);
      for (int yy = row_begin; yy < row_end; ++yy) {
        if (!v) {
          emit(yy, src_row(yy), channels);
          continue;
        }
        vertical(yy, row_bytes, [&](int y) { return src_row(y); }, rows, row.data());
        emit(yy, row.data(), channels);
      }
      return;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(out_width) * 4;
    std::vector<std::uint8_t> row(row_bytes);

    if (v && !horizontal_first) {
      // Vertical pass over full source rows, then the horizontal pass on the one row made.
      std::vector<std::uint8_t> column_pass(static_cast<std::size_t>(src.width) * channels);
      for (int yy = row_begin; yy < row_end; ++yy) {
        vertical(yy, column_pass.size(), [&](int y) { return src_row(y); }, rows, column_pass.data());
        horizontal(column_pass.data(), row.data());
        emit(yy, row.data(), 4);
      }
      return;
    }

    // The source rows this band reads, through the horizontal pass into a band buffer.
    int first = row_begin, last = row_end;
    if (v) {
      first = v->first[row_begin];
      last = first;
      for (int yy = row_begin; yy < row_end; ++yy) {
        first = std::min(first, v->first[yy]);
        last = std::max(last, v->first[yy] + v->count[yy]);
      }
    }
    std::unique_ptr<std::uint8_t[]> band_rows(new std::uint8_t[static_cast<std::size_t>(last - first) * row_bytes]);
    auto pass_row = [&](int y) { return band_rows.get() + static_cast<std::size_t>(y - first) * row_bytes; };
    for (int y = first; y < last; ++y) horizontal(src_row(y), pass_row(y));
    for (int yy = row_begin; yy < row_end; ++yy) {
      if (!v) {
        emit(yy, pass_row(yy), 4);
        continue;
      }
      vertical(yy, row_bytes, pass_row, rows, row.data());
      emit(yy, row.data(), 4);
    }
  }
};

constexpr int kBandsPerThread = 4;

int pick_threads(int requested, int out_width, int out_height, int channels) {
  if (requested > 0) return std::min(requested, std::max(1, out_height));
  const long long work = static_cast<long long>(out_width) * out_height * channels;
  if (work < 200000) return 1;
  const int by_rows = std::max(1, out_height / 32);
  return std::max(1, std::min({usable_cores(), 16, by_rows}));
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
// Bands of output rows run on the work pool.
template <typename Emit>
void run(const ImageView& src, int out_width, int out_height, int threads, Emit&& emit,
         Filter filter = Filter::Bilinear) {
  const FilterShape shape = shape_of(filter);
  WideTaps hc;
  Coefficients vc;
  const WideTaps* h = nullptr;
  const Coefficients* v = nullptr;
  if (out_width != src.width) {
    hc = widen(precompute(src.width, out_width, shape));
    h = &hc;
  }
  if (out_height != src.height) {
    vc = precompute(src.height, out_height, shape);
    v = &vc;
  }
  const int shrink_y = src.height - out_height;
  const bool horizontal_first = !(shrink_y > 0 && shrink_y > (src.width - out_width) * 2);
  const Passes passes{src, out_width, h, v, horizontal_first};
  const int n = pick_threads(threads, out_width, out_height, src.channels);
  // Several bands a thread: a worker that wakes late finds its share taken by the others.
  const int bands = n == 1 ? 1 : std::min(out_height, n * kBandsPerThread);
  auto band_start = [&](int i) { return static_cast<int>(static_cast<long long>(out_height) * i / bands); };
  parallel_for(bands, n, [&](int i) { passes.band(band_start(i), band_start(i + 1), emit); });
}

}  // namespace

void resize(const ImageView& src, int out_width, int out_height, Filter filter, std::uint8_t* out,
            std::ptrdiff_t out_stride, int threads) {
  check(src, out_width, out_height, out);
  const std::size_t row_bytes = static_cast<std::size_t>(out_width) * src.channels;
  if (out_stride == 0) out_stride = static_cast<std::ptrdiff_t>(row_bytes);
  if (out_stride < static_cast<std::ptrdiff_t>(row_bytes))
    raise(ErrorKind::Value, "resample: output row stride is shorter than a row");
  const int channels = src.channels;
  run(
      src, out_width, out_height, threads,
      [&](int yy, const std::uint8_t* row, int pixel_bytes) {
        std::uint8_t* dst = out + static_cast<std::ptrdiff_t>(yy) * out_stride;
        if (pixel_bytes == channels) {
          std::copy(row, row + row_bytes, dst);
          return;
        }
        for (int x = 0; x < out_width; ++x)
          for (int c = 0; c < channels; ++c) dst[x * channels + c] = row[x * pixel_bytes + c];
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
  kernels::PlaneConversion conversion;
  conversion.planes = src.channels;
  conversion.divisor = norm.divisor;
  for (int c = 0; c < src.channels; ++c) {
    conversion.source[c] = norm.reverse_channels ? src.channels - 1 - c : c;
    conversion.mean[c] = norm.mean[c];
    conversion.std[c] = norm.std[c];
  }
  const std::size_t plane = static_cast<std::size_t>(out_width) * out_height;
  run(src, out_width, out_height, threads, [&](int yy, const std::uint8_t* row, int pixel_bytes) {
    kernels::to_planes(row, out_width, pixel_bytes, conversion, out + static_cast<std::size_t>(yy) * out_width, plane);
  });
}

}  // namespace vt::resample
