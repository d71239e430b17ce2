/*
 * Drives the beam search with a small table in place of a decoder, so the probability of each path
 * can be worked out by hand. A step begins, takes one proposal per beam and is then finished,
 * which is when the beams are chosen. The cases cover ranking, frozen beams, ties, the state
 * before any step, and refused settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.hpp"
#include "reader/beam_search.hpp"

using vt::reader::BeamSearch;

namespace {

constexpr std::int64_t kStart = 1, kPad = 0, kEnd = 3;
constexpr std::size_t kVocab = 6;

// A Markov table: probs[last token] -> next-token probabilities.
using Table = std::vector<std::vector<float>>;

Table table() {
  Table t(kVocab, std::vector<float>(kVocab, 0.0f));
  t[kStart] = {0, 0, 0, 0, 0.6f, 0.4f};  // start -> 4 (0.6) | 5 (0.4)
  t[4] = {0, 0, 0, 0.5f, 0.5f, 0};       // 4 -> end (0.5) | 4 (0.5)
  t[5] = {0, 0, 0, 1.0f, 0, 0};          // 5 -> end (1.0)
  // Finished beams still make a proposal in each step, so the end token needs a row to look up as
  // well.
  t[kEnd] = {0, 0, 0, 1.0f, 0, 0};
  return t;
}

// The last token of a beam selects its row, which makes the table a complete model of the next
// step.
void run(BeamSearch& search, const Table& t, int steps, int* decoder_runs) {
  for (int s = 0; s < steps; ++s) {
    search.begin_step();
    for (int b = 0; b < search.width(); ++b) {
      auto seq = search.sequence(b);
      ++*decoder_runs;
      search.propose(b, t[seq.back()].data(), kVocab);
    }
    search.finish_step();
  }
}

}  // namespace

TEST(BeamSearch, LogProbabilitiesRankAndFinishedBeamsFreeze) {
  BeamSearch search(2, 5, kStart, kPad, kEnd);
  int runs = 0;
  // After four steps the winner still has three tokens: a finished beam grows no further and its
  // score stays at log 0.4.
  run(search, table(), 4, &runs);
  EXPECT_EQ(runs, 8);
  // start,4,end = 0.3 ; start,5,end = 0.4 ; start,4,4,end = 0.15
  const int best = search.best();
  EXPECT_EQ(search.sequence(best), (std::vector<std::int64_t>{kStart, 5, kEnd}));
  EXPECT_NEAR(search.score(best), std::log(0.4), 1e-6);
  EXPECT_EQ(search.best_confidence(), 40);  // the float32 0.4 lies just above 0.4
  EXPECT_TRUE(search.finished(best));
}

TEST(BeamSearch, FirstStepExpandsOnlyTheFirstBeam) {
  BeamSearch search(3, 4, kStart, kPad, kEnd);
  int runs = 0;
  run(search, table(), 1, &runs);
  // Three distinct continuations (4, 5 and the best zero-probability id 0), not three copies of 4.
  std::vector<std::vector<std::int64_t>> rows = {search.sequence(0), search.sequence(1), search.sequence(2)};
  EXPECT_EQ(rows[0], (std::vector<std::int64_t>{kStart, 4}));
  EXPECT_EQ(rows[1], (std::vector<std::int64_t>{kStart, 5}));
  EXPECT_EQ(rows[2], (std::vector<std::int64_t>{kStart, 0}));
  // Token 0 has probability 0, and its logarithm is minus infinity; such a beam fills the width
  // but ranks last.
  EXPECT_TRUE(std::isinf(search.score(2)));
}

TEST(BeamSearch, TiesGoToTheLowestIndex) {
  BeamSearch search(1, 3, kStart, kPad, kEnd);
  // Tokens 4 and 5 are equally likely, so just the tie rule decides, and it must give the same
  // answer on each run.
  std::vector<float> even{0, 0, 0, 0, 0.5f, 0.5f};
  search.begin_step();
  search.propose(0, even.data(), kVocab);
  search.finish_step();
  EXPECT_EQ(search.sequence(0), (std::vector<std::int64_t>{kStart, 4}));
}

TEST(BeamSearch, NoStepsKeepsTheStartAndFullConfidence) {
  BeamSearch search(2, 1, kStart, kPad, kEnd);
  EXPECT_EQ(search.best(), 0);
  EXPECT_EQ(search.sequence(0), (std::vector<std::int64_t>{kStart}));
  // With no token chosen the probability is still the empty product, 1.
  EXPECT_EQ(search.best_confidence(), 100);
}

TEST(BeamSearch, RefusesBadSettings) {
  EXPECT_THROW(BeamSearch(0, 4, kStart, kPad, kEnd), vt::Error);
  EXPECT_THROW(BeamSearch(2, 0, kStart, kPad, kEnd), vt::Error);
  // Seven beams cannot be filled from a vocabulary of six, which first shows when a proposal
  // states its size.
  BeamSearch wide(7, 4, kStart, kPad, kEnd);
  wide.begin_step();
  auto t = table();
  EXPECT_THROW(wide.propose(0, t[kStart].data(), kVocab), vt::Error);
}
