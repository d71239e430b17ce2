/*
 * Keeps a fixed number of candidate id sequences in one flat table and advances them one id at a
 * time. A step is begin_step, then propose for the beams in ascending order, then finish_step,
 * which turns the pooled candidates into the next beams. The ascending order matters, because ties
 * are settled by the order in which candidates were added. The best beam and its confidence can be
 * read between steps.
 */
#include "reader/beam_search.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/errors.hpp"

namespace vt::reader {

BeamSearch::BeamSearch(int width, int max_length, std::int64_t start, std::int64_t pad, std::int64_t end)
    : width_(width), max_length_(max_length), end_(end) {
  if (width < 1) vt::raise(ErrorKind::Value, "the beam width must be at least 1");
  if (max_length < 1) vt::raise(ErrorKind::Value, "the maximum length must be at least 1");
  table_.assign(static_cast<std::size_t>(width) * max_length, pad);
  for (int b = 0; b < width; ++b) table_[static_cast<std::size_t>(b) * max_length] = start;
  lengths_.assign(width, 1);
  scores_.assign(width, 0.0);
  finished_.assign(width, false);
}

std::vector<std::int64_t> BeamSearch::sequence(int beam) const {
  auto row = table_.begin() + static_cast<std::ptrdiff_t>(beam) * max_length_;
  return std::vector<std::int64_t>(row, row + lengths_[beam]);
}

void BeamSearch::begin_step() { candidates_.clear(); }

void BeamSearch::propose(int beam, const float* probs, std::size_t vocab_size) {
  if (vocab_size < static_cast<std::size_t>(width_)) {
    vt::raise(ErrorKind::Value, "the beam width exceeds the vocabulary");
  }
  if (first_step_ && beam != 0) return;
  if (finished_[beam]) {
    candidates_.push_back({scores_[beam], beam, -1});
    return;
  }
  std::vector<std::size_t> order(vocab_size);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // NaN compares false with everything, which would break the strict ordering that the sort needs,
  // so it counts as -1 and ranks behind real probabilities.
  auto prob = [&](std::size_t id) { return std::isnan(probs[id]) ? -1.0f : probs[id]; };
  std::partial_sort(order.begin(), order.begin() + width_, order.end(), [&](std::size_t a, std::size_t b) {
    return prob(a) != prob(b) ? prob(a) > prob(b) : a < b;
  });
  for (int k = 0; k < width_; ++k) {
    // The clamp turns the -1 of a NaN into 0, whose logarithm is minus infinity: the candidate
    // stays in the pool but ranks last.
    double p = std::max(0.0f, prob(order[k]));
    candidates_.push_back({scores_[beam] + std::log(p), beam, static_cast<std::int64_t>(order[k])});
  }
}

void BeamSearch::finish_step() {
  // Candidates are in (parent, rank) order: a stable sort by score keeps the lowest index first
  // among equal scores.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  const std::size_t kept = std::min(candidates_.size(), static_cast<std::size_t>(width_));
  // The new state is built in copies, since several candidates may share a parent whose row must
  // stay intact until the last one has been copied.
  std::vector<std::int64_t> table = table_;
  std::vector<int> lengths = lengths_;
  std::vector<double> scores = scores_;
  std::vector<bool> finished = finished_;
  for (std::size_t j = 0; j < kept; ++j) {
    const Candidate& c = candidates_[j];
    const int length = lengths_[c.parent];
    auto from = table_.begin() + static_cast<std::ptrdiff_t>(c.parent) * max_length_;
    auto to = table.begin() + static_cast<std::ptrdiff_t>(j) * max_length_;
    std::copy(from, from + max_length_, to);
    // A full row has no cell left, so its length stays at the maximum and the token is not stored.
    if (c.token >= 0 && length < max_length_) {
      to[length] = c.token;
      lengths[j] = length + 1;
    } else {
      lengths[j] = length;
    }
    scores[j] = c.score;
    finished[j] = c.token < 0 || c.token == end_;
  }
  table_.swap(table);
  lengths_.swap(lengths);
  scores_.swap(scores);
  finished_.swap(finished);
  first_step_ = false;
}

int BeamSearch::best() const {
  int best = 0;
  for (int b = 1; b < width_; ++b) {
    if (scores_[b] > scores_[best]) best = b;
  }
  return best;
}

int BeamSearch::best_confidence() const {
  // Two ids with probabilities 0.5 and 0.75 sum to log(0.375), which gives 37.5 and is returned as
  // 37.
  double percent = 100.0 * std::exp(scores_[best()]);
  return static_cast<int>(std::clamp(std::trunc(percent), 0.0, 100.0));
}

}  // namespace vt::reader
