#pragma once
// Beam search state of the first-generation reader, free of any model: the caller runs the
// decoder on each beam's sequence and hands the probabilities back.
//
// Beams are ranked by summed log-probabilities. At the first step every beam holds the start id
// alone, so only beam 0 proposes (its siblings would propose the same candidates). A beam whose
// last token is the end id is finished: it proposes only itself, unchanged and with its score,
// so it competes with the live beams without growing. Ties go to the lowest index, both among
// one beam's token candidates (lowest id) and among all candidates (lowest parent, then rank).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::reader {

class BeamSearch {
 public:
  // `width` beams (>= 1) of at most `max_length` ids (>= 1), each starting with `start`; unused
  // cells hold `pad`. Throws vt::Error(Value) for a width or length below 1.
  BeamSearch(int width, int max_length, std::int64_t start, std::int64_t pad, std::int64_t end);

  int width() const { return width_; }
  // The ids of beam b so far (start id first).
  std::vector<std::int64_t> sequence(int beam) const;
  double score(int beam) const { return scores_[beam]; }
  bool finished(int beam) const { return finished_[beam]; }

  void begin_step();
  // The decoder's probabilities after beam `beam`'s sequence. Throws vt::Error(Value) when the
  // vocabulary is smaller than the width.
  void propose(int beam, const float* probs, std::size_t vocab_size);
  // Keeps the best `width` candidates as the new beams.
  void finish_step();

  // The beam with the highest score; the lowest position among equals.
  int best() const;
  // 100 x exp(score of the best beam), truncated: 0 to 100.
  int best_confidence() const;

 private:
  struct Candidate {
    double score;
    int parent;
    std::int64_t token;  // -1 for a finished beam carried over unchanged
  };

  int width_;
  int max_length_;
  std::int64_t end_;
  bool first_step_ = true;
  std::vector<std::int64_t> table_;  // width x max_length
  std::vector<int> lengths_;
  std::vector<double> scores_;
  std::vector<bool> finished_;
  std::vector<Candidate> candidates_;
};

}  // namespace vt::reader
