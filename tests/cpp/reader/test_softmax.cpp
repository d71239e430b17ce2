#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reader/numpy_exp.hpp"
#include "reader/softmax.hpp"

using namespace vt::reader;

TEST(Softmax, EqualScoresGiveEqualShares) {
  for (float score : {0.0f, 1000.0f}) {
    std::vector<float> row{score, score};
    softmax_rows(row.data(), 1, 2, numpy_exp());
    EXPECT_EQ(row[0], 0.5f);
    EXPECT_EQ(row[1], 0.5f);
  }
}

TEST(Softmax, RowsAreIndependent) {
  std::vector<float> rows{0.0f, 0.0f, 0.0f, -std::numeric_limits<float>::infinity()};
  softmax_rows(rows.data(), 2, 2, numpy_exp());
  EXPECT_EQ(rows[0], 0.5f);
  EXPECT_EQ(rows[2], 1.0f);
  EXPECT_EQ(rows[3], 0.0f);
}

TEST(Argmax, FirstLargestWinsAndNanWinsFirst) {
  std::vector<float> ties{0.25f, 0.5f, 0.5f};
  EXPECT_EQ(argmax(ties.data(), 3), 1u);
  std::vector<float> with_nan{0.9f, NAN, NAN};
  EXPECT_EQ(argmax(with_nan.data(), 3), 1u);
}

TEST(PairwiseSum, UsesBlocksOfEight) {
  // 2^24 followed by ones: a sequential float sum loses every one; the array library's blocks of
  // eight lose only the one added to 2^24 (its result for this array is 2^24 + 14).
  std::vector<float> values(16, 1.0f);
  values[0] = 16777216.0f;
  float sequential = 0.0f;
  for (float v : values) sequential += v;
  EXPECT_EQ(sequential, 16777216.0f);
  EXPECT_EQ(pairwise_sum(values.data(), values.size()), 16777216.0f + 14.0f);
}
