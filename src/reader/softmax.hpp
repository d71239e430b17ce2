#pragma once
// Softmax over rows of 32-bit floats, computed as the array library computes
// `e = exp(x - x.max()); e / e.sum()` for each row, bit for bit: the row maximum propagates NaN,
// the sum is its pairwise float32 summation, and the exponential is the library's own (the
// caller supplies it, see softmax_rows_with_numpy in reader/numpy_exp.hpp).
#include <cstddef>
#include <functional>

namespace vt::reader {

// The array library's float32 sum of a contiguous run (pairwise summation, blocks of 8).
float pairwise_sum(const float* values, std::size_t count);

// The array library's argmax: the first largest value; a NaN wins at its first occurrence.
std::size_t argmax(const float* values, std::size_t count);

// Subtracts each row's maximum from the row, in place.
void shift_rows(float* data, std::size_t rows, std::size_t width);

// Divides each row by its pairwise sum, in place.
void normalize_rows(float* data, std::size_t rows, std::size_t width);

// Elementwise exponential of a contiguous float32 buffer, in place.
using ExpFunction = std::function<void(float* data, std::size_t count)>;

// Softmax of each row, in place: shift_rows, exp, normalize_rows.
void softmax_rows(float* data, std::size_t rows, std::size_t width, const ExpFunction& exp);

}  // namespace vt::reader
