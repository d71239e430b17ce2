/*
 * Checks the choice of label font and the pixels that draw_plates paints. The drawing test
 * measures its text with the same built-in font it draws with, so the expected tag position
 * follows from getbbox and not from a fixed height.
 */
#include <gtest/gtest.h>

#include "cli/cli_font.hpp"
#include "cli/draw_results.hpp"

using vt::cli::CliFont;
using vt::cli::PlateMark;

TEST(CliFont, FallsBackToBuiltinFont) {
  auto font = vt::cli::cli_font_for("NoSuchSystem-Windows", 16);
  ASSERT_TRUE(font);
  EXPECT_EQ(vt::cli::font_candidates("Windows").front(), "C:/Windows/Fonts/arial.ttf");
  // An empty path marks the built-in font. This expects a machine where none of the Windows
  // candidates can be loaded.
  auto builtin = vt::cli::cli_font_for("Windows", 16);
  EXPECT_TRUE(builtin->path().empty());
  const auto box = builtin->getbbox("AB1 (0.50)");
  EXPECT_GT(box.right - box.left, 0);
  EXPECT_GT(box.bottom - box.top, 0);
  EXPECT_FALSE(CliFont::load("/nonexistent/font.ttf", 16));
}

TEST(DrawPlates, FrameAndTagColours) {
  cv::Mat picture(120, 200, CV_8UC3, cv::Scalar(50, 60, 70));
  auto font = CliFont::builtin();
  const cv::Mat out = vt::cli::draw_plates(picture, {PlateMark{20, 60, 150, 100, "AB1 (0.95)"}},
                                           *font);
  EXPECT_EQ(out.at<cv::Vec3b>(60, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(80, 21), cv::Vec3b(0, 255, 0));
  // Columns 20 and 21 are green and column 22 still shows the picture, so the frame reaches just
  // one pixel inward from x1.
  EXPECT_EQ(out.at<cv::Vec3b>(80, 22), cv::Vec3b(50, 60, 70));
  EXPECT_EQ(out.at<cv::Vec3b>(100, 150), cv::Vec3b(0, 255, 0));
  // The source picture must stay untouched, since the marks belong on the returned copy.
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 20), cv::Vec3b(50, 60, 70));
  // Tag above the frame: background from y1 - 10 - th - 5 to y1 - 10 + 5.
  const auto box = font->getbbox("AB1 (0.95)");
  const int th = box.bottom - box.top;
  // With a text height of 10 the tag would cover rows 35 to 55, and row 56 would show the picture
  // again.
  EXPECT_EQ(out.at<cv::Vec3b>(60 - 10 - th - 5, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(60 - 10 + 5, 20), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(60 - 10 + 6, 20), cv::Vec3b(50, 60, 70));
}
