// The resampler against Pillow's Image.resize(BILINEAR / LANCZOS) as the oracle, run in the embedded
// interpreter: byte-exact 8-bit output for shrinking, enlarging, odd and 1-pixel sizes, and
// float CHW output equal to numpy's normalisation of Pillow's result.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <vector>

#include "common/errors.hpp"
#include "common/resample.hpp"

namespace py = pybind11;
using vt::resample::ImageView;

namespace {

// One resize to compare: source and output size in pixels, and the number of interleaved channels.
struct Case {
  int src_w, src_h, out_w, out_h, channels;
};

// Makes noise that is the same on every run for a given seed, so a mismatch can be reproduced. The
// upper bound 256 is exclusive, which gives the full byte range.
py::array_t<std::uint8_t> random_image(int w, int h, int channels, int seed) {
  auto np = py::module_::import("numpy");
  auto rng = np.attr("random").attr("default_rng")(seed);
  // numpy puts the height first. One channel gets no third axis, because Pillow's "L" mode expects
  // a two-dimensional array.
  py::tuple shape = channels == 1 ? py::tuple(py::make_tuple(h, w))
                                  : py::tuple(py::make_tuple(h, w, channels));
  return rng.attr("integers")(0, 256, shape, py::arg("dtype") = np.attr("uint8"));
}

py::array_t<std::uint8_t> pillow_resize(const py::array_t<std::uint8_t>& img, int w, int h,
                                        int channels, const char* filter = "BILINEAR") {
  auto image_mod = py::module_::import("PIL.Image");
  // Four channels use "RGBX" and not "RGBA", since Pillow multiplies colour by alpha around a
  // resize of RGBA, and the result would no longer be four independent channels.
  const char* mode = channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBX";
  py::object im = image_mod.attr("fromarray")(img, mode);
  py::object resized = im.attr("resize")(py::make_tuple(w, h), image_mod.attr(filter));
  return py::module_::import("numpy").attr("asarray")(resized);
}

// Describes the array's memory without copying it, so the array must outlive the view. The stride
// assumes rows without gaps, which holds for the arrays that random_image makes.
ImageView view_of(const py::array_t<std::uint8_t>& img, int w, int h, int channels) {
  ImageView v;
  v.data = img.data();
  v.width = w;
  v.height = h;
  v.channels = channels;
  v.stride = static_cast<std::ptrdiff_t>(w) * channels;
  return v;
}

// Carries no state of its own; it gives the size list below its parameter type.
class ResizeMatchesPillow : public testing::TestWithParam<Case> {};

TEST_P(ResizeMatchesPillow, ByteForByte) {
  const Case c = GetParam();
  // The seed comes from the source size, for example 7 * 31 + 5 = 222 for a 7 x 5 image, so each
  // case keeps its pixels when others are added or removed.
  auto img = random_image(c.src_w, c.src_h, c.channels, c.src_w * 31 + c.src_h);
  auto expected = pillow_resize(img, c.out_w, c.out_h, c.channels);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(c.out_w) * c.out_h * c.channels);
  // The result must not depend on how the work is split, so one thread and three are held to the
  // same bytes.
  for (int threads : {1, 3}) {
    // Cleared before each run, or output left by the first thread count could hide pixels that the
    // second fails to write.
    std::fill(out.begin(), out.end(), 0);
    vt::resample::resize_bilinear(view_of(img, c.src_w, c.src_h, c.channels), c.out_w, c.out_h,
                                  out.data(), 0, threads);
    // Stops the test on a size mismatch, since the memcmp below would otherwise read past the end
    // of the shorter buffer.
    ASSERT_EQ(static_cast<std::size_t>(expected.size()), out.size());
    EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), out.size())) << "threads " << threads;
  }
}

// The sizes include an unchanged image, a change on one axis only, single-pixel sources and
// targets, and strong shrinking on one axis with enlarging on the other, such as 1000 x 3 to 7 x
// 50.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResizeMatchesPillow,
    testing::Values(Case{1920, 1080, 640, 640, 3}, Case{7, 5, 320, 320, 3},
                    Case{1, 1, 640, 640, 3}, Case{640, 640, 640, 640, 3},
                    Case{641, 479, 640, 480, 3}, Case{333, 77, 101, 13, 3},
                    Case{100, 1, 37, 1, 3}, Case{1, 100, 1, 9, 3}, Case{5, 9, 2, 3, 1},
                    Case{120, 48, 333, 17, 4}, Case{1000, 3, 7, 50, 1},
                    Case{97, 203, 1, 1, 3}, Case{25, 40, 20, 5, 3},
                    Case{97, 203, 5, 7, 1}, Case{2, 145, 38, 4, 3}, Case{1080, 1920, 640, 640, 3}));

TEST(Resize, MatchesPillowOnRandomSizes) {
  // Covers both pass orders and the mixed shrink/enlarge cases.
  auto rng = py::module_::import("numpy").attr("random").attr("default_rng")(11);
  for (int i = 0; i < 60; ++i) {
    // Draws source width and height, then output width and height, each from 1 to 89 because the
    // upper bound is exclusive.
    auto dims = rng.attr("integers")(1, 90, 4).attr("tolist")().cast<std::vector<int>>();
    const int w = dims[0], h = dims[1], ow = dims[2], oh = dims[3];
    auto img = random_image(w, h, 3, i);
    auto expected = pillow_resize(img, ow, oh, 3);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * 3);
    vt::resample::resize_bilinear(view_of(img, w, h, 3), ow, oh, out.data(), 0, 2);
    // ASSERT ends the test at the first size that differs, and the message gives that size.
    ASSERT_EQ(0, std::memcmp(expected.data(), out.data(), out.size()))
        << w << "x" << h << " -> " << ow << "x" << oh;
  }
}

TEST(Resize, LanczosMatchesPillowOnRandomSizes) {
  auto rng = py::module_::import("numpy").attr("random").attr("default_rng")(12);
  // The fixed sizes shrink both axes by 4, by 2 and by 4/3. The random ones added below reach
  // small images, where the wide Lanczos filter often extends past the edges.
  std::vector<std::vector<int>> sizes = {{1920, 1080, 480, 270}, {960, 540, 480, 270}, {640, 480, 480, 360}};
  for (int i = 0; i < 40; ++i) sizes.push_back(rng.attr("integers")(1, 90, 4).attr("tolist")().cast<std::vector<int>>());
  for (const auto& dims : sizes) {
    const int w = dims[0], h = dims[1], ow = dims[2], oh = dims[3];
    // The seed depends only on w + h, so a failing size can be rerun alone with the same pixels.
    auto img = random_image(w, h, 3, w + h);
    auto expected = pillow_resize(img, ow, oh, 3, "LANCZOS");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * 3);
    vt::resample::resize(view_of(img, w, h, 3), ow, oh, vt::resample::Filter::Lanczos, out.data(), 0, 2);
    ASSERT_EQ(0, std::memcmp(expected.data(), out.data(), out.size()))
        << w << "x" << h << " -> " << ow << "x" << oh;
  }
}

TEST(ResizeToChw, EqualsPillowPlusNumpyNormalisation) {
  // Both passes, the vertical one alone (rows of three bytes), the horizontal one alone (rows
  // of four) and neither, with odd widths for the rows' last pixels.
  const Case cases[] = {{301, 157, 128, 96, 3}, {640, 480, 640, 640, 3}, {37, 40, 37, 23, 3},
                        {100, 50, 61, 50, 3}, {29, 13, 29, 13, 3}};
  auto np = py::module_::import("numpy");
  for (const Case& c : cases) {
    auto img = random_image(c.src_w, c.src_h, 3, c.src_w + 7);
    auto resized = pillow_resize(img, c.out_w, c.out_h, 3);
    // The names np and r in the expression are looked up in this dictionary.
    py::dict scope;
    scope["np"] = np;
    scope["r"] = resized;
    // The expression reverses the channels first, then divides by 255, subtracts the mean and
    // divides by the deviation, all in float32, and last moves the channels to the front. The
    // final copy makes the transposed result contiguous, so its memory can be compared directly.
    auto expected = py::eval(
        "((np.ascontiguousarray(r[:, :, ::-1]).astype(np.float32) / 255.0"
        " - np.array([0.485, 0.456, 0.406], dtype=np.float32))"
        " / np.array([0.229, 0.224, 0.225], dtype=np.float32)).transpose(2, 0, 1).copy()",
        scope).cast<py::array_t<float>>();
    vt::resample::Normalization norm;
    norm.reverse_channels = true;
    // The means and deviations apply to the channels after the reversal, as in the expression
    // above. The image has three channels; the fourth entries, 0 and 1, are neutral values.
    norm.mean = {0.485f, 0.456f, 0.406f, 0.0f};
    norm.std = {0.229f, 0.224f, 0.225f, 1.0f};
    std::vector<float> out(3 * c.out_w * c.out_h);
    vt::resample::resize_to_chw(view_of(img, c.src_w, c.src_h, 3), c.out_w, c.out_h, norm, out.data(), 2);
    ASSERT_EQ(static_cast<std::size_t>(expected.size()), out.size());
    // The floats are compared by their bits, with no tolerance, so a different order of operations
    // that changes even one rounding would fail.
    EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), out.size() * sizeof(float)))
        << c.src_w << "x" << c.src_h << " -> " << c.out_w << "x" << c.out_h;
  }
}

TEST(ResizeToChw, PaddedRowStrideIsHonoured) {
  // A 4 x 2 image whose rows sit 16 bytes apart; the padding must never be read as pixels.
  std::vector<std::uint8_t> data(32, 0xEE);
  // Each row fills 4 * 3 = 12 bytes and leaves the last 4 of its 16 at 0xEE. Row 1 starts at 10,
  // so its values differ from those of row 0 at the same column.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 12; ++i) data[y * 16 + i] = static_cast<std::uint8_t>(10 * y + i);
  ImageView v{data.data(), 4, 2, 3, 16};
  // Each channel is a plane of 4 * 2 = 8 floats, so channel 1 starts at index 8, and its row 1,
  // column 1 lies 1 * 4 + 1 = 5 further on.
  std::vector<float> out(3 * 4 * 2);
  vt::resample::Normalization norm;
  // A divisor of 1 leaves the byte values unscaled, so the outputs can be compared with the input
  // bytes directly.
  norm.divisor = 1.0f;
  // The size stays the same, so the values reach the output without any blending of neighbours.
  vt::resample::resize_to_chw(v, 4, 2, norm, out.data());
  EXPECT_EQ(out[0], 0.0f);       // channel 0, row 0, column 0
  EXPECT_EQ(out[8 + 5], 14.0f);  // channel 1, row 1, column 1: byte 10 + 1*3 + 1
}

// Each call breaks one rule: an output width of zero, five channels, and a stride of 2 bytes for a
// row that needs 1 * 3.
TEST(Resize, RejectsBadArguments) {
  std::uint8_t px[3] = {0, 0, 0};
  std::uint8_t out[3];
  ImageView v{px, 1, 1, 3, 3};
  EXPECT_THROW(vt::resample::resize_bilinear(v, 0, 1, out), vt::Error);
  // This view claims five bytes over a three-byte buffer, so the refusal has to come before any
  // pixel is read.
  ImageView five{px, 1, 1, 5, 5};
  EXPECT_THROW(vt::resample::resize_bilinear(five, 1, 1, out), vt::Error);
  ImageView short_stride{px, 1, 1, 3, 2};
  EXPECT_THROW(vt::resample::resize_bilinear(short_stride, 1, 1, out), vt::Error);
}

}  // namespace
