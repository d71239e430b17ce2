// Model-name rules of the single-pass generations.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "detector/generation.hpp"

using vt::detector::v14_generation;
using vt::detector::v16_generation;

// Names must match the list as a whole. For v14 the prefix may be present or absent, but not
// doubled, and a size or model valid elsewhere does not make an unlisted combination valid.
TEST(Generation, AcceptsExactlyTheListedNames) {
  const auto& v14 = v14_generation();
  EXPECT_EQ(v14.model_names.size(), 20u);
  EXPECT_TRUE(v14.accepts("large_640p_fp16"));
  EXPECT_TRUE(v14.accepts("v14_pico_320p_fp32"));
  EXPECT_FALSE(v14.accepts("v14_nano_320p_fp32"));
  EXPECT_FALSE(v14.accepts("v14_v14_pico_320p_fp32"));
  EXPECT_FALSE(v14.accepts("pico_480p_fp32"));
  const auto& v16 = v16_generation();
  EXPECT_TRUE(v16.accepts("v16_320p_fp32"));
  EXPECT_FALSE(v16.accepts("640p_fp16"));
}

TEST(Generation, InputSizeAndPrecision) {
  const auto& v14 = v14_generation();
  const auto& v16 = v16_generation();
  EXPECT_EQ(v14.input_size(std::string("480p")), 480);
  // v16 turns 480p into 640, where v14 keeps 480.
  EXPECT_EQ(v16.input_size(std::string("480p")), 640);
  EXPECT_EQ(v14.input_size(std::nullopt), 640);
  EXPECT_EQ(v14.resolve_precision(std::string("auto"), "cuda"), "fp16");
  // The meaning of auto depends on generation and device: v16 picks fp32 on cuda but fp16 on trt.
  // An explicit precision passes through unchecked, as fp8 shows.
  EXPECT_EQ(v16.resolve_precision(std::string("auto"), "cuda"), "fp32");
  EXPECT_EQ(v16.resolve_precision(std::string("auto"), "trt"), "fp16");
  EXPECT_EQ(v16.resolve_precision(std::string("fp8"), "cpu"), "fp8");
}

TEST(Generation, FileStems) {
  const auto& v14 = v14_generation();
  // For trt the stem says fp16 even though fp32 was asked for, and the device becomes part of the
  // name. A missing resolution is an error, not a default.
  EXPECT_EQ(v14.file_stem(std::string("pico"), std::string("320p"), "trt", std::string("fp32")),
            "pico_320p_trt_fp16");
  EXPECT_EQ(v14.file_stem(std::string("pico"), std::string("320p"), "trt", std::nullopt),
            "pico_320p_trt_fp16");
  EXPECT_THROW(v14.file_stem(std::string("pico"), std::nullopt, "cpu", std::string("fp32")), vt::Error);
  EXPECT_EQ(v16_generation().file_stem(std::nullopt, std::string("640p"), "dml", std::string("fp32")),
            "640p_fp32");
}
