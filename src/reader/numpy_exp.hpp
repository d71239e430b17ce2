#pragma once
// The array library's own float32 exponential, applied in place to a C++ buffer: softmax
// results then match what the library computes for the same scores, bit for bit.
#include "reader/softmax.hpp"

namespace vt::reader {

// Takes the GIL for the call.
void numpy_exp_inplace(float* data, std::size_t count);

inline ExpFunction numpy_exp() { return &numpy_exp_inplace; }

}  // namespace vt::reader
