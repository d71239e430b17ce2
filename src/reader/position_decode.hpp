#pragma once
// Decoding of a single-pass reader's output: at each position the softmax probabilities are
// restricted to the active region's ids and renormalised, the most probable id is taken, and
// decoding stops at the end id. The confidence is the float32 product of the chosen
// probabilities.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/allowed_ids.hpp"

namespace vt::reader {

inline constexpr std::int64_t kEndId = 3;
inline constexpr std::int64_t kLastSkippedId = 2;  // ids 0, 1 and 2 never reach the text

struct DecodedIds {
  IdList kept;               // ids in position order, without the skipped ids and the end id
  float confidence = 1.0f;   // product of the chosen probabilities, end position included
};

// `probs` holds T rows of V softmax probabilities. `allowed` is read afresh at every position.
DecodedIds decode_positions(const float* probs, std::size_t T, std::size_t V, const AllowedIds& allowed);

// The vocabulary texts of the ids, joined; ids outside the vocabulary are dropped.
std::string join_vocab(const IdList& ids, const std::vector<std::string>& vocab);

// 100 x the widened confidence, truncated toward zero. A NaN confidence raises ValueError as the
// host's int() does.
int confidence_percent(float confidence);

}  // namespace vt::reader
