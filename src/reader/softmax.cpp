/*
 * Turns rows of scores into probabilities in three in-place passes. Subtracting the maximum makes
 * the largest exponent zero, so the exponential of finite scores cannot overflow; the whole buffer
 * is then exponentiated in one call and each row divided by its sum. The order of the float
 * additions is part of the result, so regrouping them can change the last bits.
 */
#include "reader/softmax.hpp"

#include <cmath>

namespace vt::reader {

float pairwise_sum(const float* a, std::size_t n) {
  constexpr std::size_t kBlock = 128;
  if (n < 8) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= kBlock) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  std::size_t half = n / 2;
  // Keeps the left part a multiple of eight: 300 values split into 144 and 156, and the 156 into
  // 72 and 84.
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

std::size_t argmax(const float* values, std::size_t count) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isnan(values[i])) return i;
    if (values[i] > values[best]) best = i;
  }
  return best;
}

void shift_rows(float* data, std::size_t rows, std::size_t width) {
  if (width == 0) return;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = data + r * width;
    float top = row[0];
    for (std::size_t i = 0; i < width; ++i) {
      if (std::isnan(row[i])) {
        // Comparisons with NaN are false, so it is caught explicitly and then spreads to the whole
        // row.
        top = row[i];
        break;
      }
      if (row[i] > top) top = row[i];
    }
    for (std::size_t i = 0; i < width; ++i) row[i] -= top;
  }
}

void normalize_rows(float* data, std::size_t rows, std::size_t width) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = data + r * width;
    float sum = pairwise_sum(row, width);
    for (std::size_t i = 0; i < width; ++i) row[i] /= sum;
  }
}

void softmax_rows(float* data, std::size_t rows, std::size_t width, const ExpFunction& exp) {
  shift_rows(data, rows, width);
  exp(data, rows * width);
  normalize_rows(data, rows, width);
}

}  // namespace vt::reader
