/*
 * Turns T rows of V probabilities into ids, text and a percentage. decode_positions() picks one id
 * per row and multiplies up the confidence, join_vocab() maps the kept ids to text, and
 * confidence_percent() converts the product.
 */
#include "reader/position_decode.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "reader/softmax.hpp"

namespace vt::reader {

DecodedIds decode_positions(const float* probs, std::size_t T, std::size_t V, const AllowedIds& allowed) {
  DecodedIds result;
  std::vector<float> masked(V);
  const auto v = static_cast<std::int64_t>(V);
  if (T > 0 && V == 0) vt::raise(ErrorKind::Value, "attempt to get argmax of an empty sequence");
  for (std::size_t t = 0; t < T; ++t) {
    const float* row = probs + t * V;
    std::fill(masked.begin(), masked.end(), 0.0f);
    auto ids = allowed.load();
    for (std::int64_t id : *ids) {
      if (id >= v) continue;
      // Negative ids index from the end, as an array index does.
      std::int64_t index = id < 0 ? id + v : id;
      if (index < 0) vt::raise(ErrorKind::Index, "allowed id " + std::to_string(id) + " is out of bounds");
      // Copied rather than added, so a repeated id counts once.
      masked[index] = row[index];
    }
    float total = pairwise_sum(masked.data(), V);
    const float* chosen_row = masked.data();
    // A NaN total fails this test too and takes the unrestricted branch. Otherwise, allowed values
    // 0.3 and 0.1 become 0.75 and 0.25.
    if (total > 0.0f) {
      for (float& p : masked) p /= total;
    } else {
      chosen_row = row;  // no usable region id here: decode this position unrestricted
    }
    std::size_t idx = argmax(chosen_row, V);
    // Multiplied before the end test, so skipped ids lower the confidence as well.
    result.confidence *= chosen_row[idx];
    auto id = static_cast<std::int64_t>(idx);
    if (id == kEndId) break;
    if (id > kLastSkippedId) result.kept.push_back(id);
  }
  return result;
}

std::string join_vocab(const IdList& ids, const std::vector<std::string>& vocab) {
  std::string text;
  for (std::int64_t id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < vocab.size()) text += vocab[id];
  }
  return text;
}

int confidence_percent(float confidence) {
  double scaled = static_cast<double>(confidence) * 100.0;
  if (std::isnan(scaled)) vt::raise(ErrorKind::Value, "cannot convert float NaN to integer");
  return static_cast<int>(std::trunc(scaled));
}

}  // namespace vt::reader
