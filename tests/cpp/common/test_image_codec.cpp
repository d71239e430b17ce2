/*
 * Checks that images are decoded, encoded and measured from their headers correctly, and that bad
 * or oversized data is refused with the right error. Test pictures come from OpenCV, Pillow,
 * libjpeg or are put together byte by byte, then go through the codec or the header reader.
 * Results are held against the source picture, OpenCV's own decode, or known sizes and messages.
 * Small helpers turn a thrown error into a value, so that a test can compare it like any other
 * result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pybind11/embed.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "common/errors.hpp"
#include "common/gif_reader.hpp"
#include "common/image_codec.hpp"
#include "common/image_header.hpp"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// Random noise, since the upper bound of randu is exclusive and values run from 0 to 255. Each
// call draws on from OpenCV's generator, so two calls give different pictures.
cv::Mat pattern(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::randu(image, 0, 256);
  return image;
}

// A call that does not throw is recorded as a failure here, and the kind returned then is only
// there to satisfy the signature. Exceptions other than vt::Error pass through to the test.
vt::ErrorKind kind_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const vt::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no vt::Error thrown";
  return vt::ErrorKind::Exception;
}

}  // namespace

TEST(ImageCodec, PngRoundTripIsExact) {
  const cv::Mat image = pattern(17, 23);
  const auto png = vt::image::encode_png(image);
  const cv::Mat decoded = vt::image::decode_bytes(png.data(), png.size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(image, decoded, cv::NORM_INF), 0.0);
}

TEST(ImageCodec, JpegQualityChangesSizeAndDecodesClose) {
  // A flat colour loses nothing to missing detail, only to rounding and colour conversion, so a
  // tolerance of 4 per channel is enough. The noise used for the size comparison is the opposite:
  // quality 10 throws much of its detail away.
  cv::Mat image(64, 64, CV_8UC3, cv::Scalar(40, 120, 200));
  const auto high = vt::image::encode_jpeg(pattern(64, 64), 95);
  const auto low = vt::image::encode_jpeg(pattern(64, 64), 10);
  EXPECT_LT(low.size(), high.size());
  const auto flat = vt::image::encode_jpeg(image, 90);
  const cv::Mat decoded = vt::image::decode_bytes(flat.data(), flat.size());
  EXPECT_LE(cv::norm(image, decoded, cv::NORM_INF), 4.0);
}

TEST(ImageCodec, GreyAndAlphaBecomeThreeChannels) {
  cv::Mat grey(5, 7, CV_8UC1, cv::Scalar(9));
  const auto png = vt::image::encode_png(grey);
  const cv::Mat decoded = vt::image::decode_bytes(png.data(), png.size());
  EXPECT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(decoded.at<cv::Vec3b>(2, 3), cv::Vec3b(9, 9, 9));

  // The alpha is 0 throughout, so compositing would replace the colour entirely; getting 1, 2, 3
  // back shows that the channel was simply removed.
  cv::Mat bgra(5, 7, CV_8UC4, cv::Scalar(1, 2, 3, 0));
  const auto with_alpha = vt::image::encode_png(bgra);
  const cv::Mat opaque = vt::image::decode_bytes(with_alpha.data(), with_alpha.size());
  EXPECT_EQ(opaque.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));  // alpha dropped, not composited
}

TEST(ImageCodec, FailuresHaveTheirKinds) {
  const std::string garbage = "not an image at all";
  EXPECT_EQ(kind_of([&] { vt::image::decode_bytes(garbage); }), vt::ErrorKind::Value);
  EXPECT_EQ(kind_of([&] { vt::image::decode_bytes(""); }), vt::ErrorKind::Value);
  EXPECT_EQ(kind_of([] { vt::image::decode_file("/no/such/picture.png"); }), vt::ErrorKind::FileNotFound);
  EXPECT_EQ(kind_of([] { vt::image::encode_png(cv::Mat()); }), vt::ErrorKind::Value);
}

TEST(ImageCodec, DecodesFiles) {
  const fs::path path = fs::temp_directory_path() / "vt_codec_test.bmp";
  const cv::Mat image = pattern(8, 9);
  const auto png = vt::image::encode_png(image);
  {
    // The inner scope closes the stream, which writes out its buffer before decode_file opens the
    // path. The bytes are a PNG under a .bmp name.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const cv::Mat decoded = vt::image::decode_file(path.string());  // the content decides the format
  fs::remove(path);
  EXPECT_EQ(cv::norm(image, decoded, cv::NORM_INF), 0.0);
}

namespace {

std::string encoded(const char* ext, const cv::Mat& image) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(ext, image, bytes)) ADD_FAILURE() << "cannot write " << ext;
  return std::string(bytes.begin(), bytes.end());
}

// Gives the message of the error, or "decoded" when there was none, a text that matches no
// expected message and so fails the comparison visibly.
std::string refusal(const std::string& bytes) {
  try {
    vt::image::decode_bytes(bytes);
  } catch (const vt::Error& e) {
    return e.what();
  }
  return "decoded";
}

// Overwrites four bytes in place, highest first, so the string must already reach at + 4. 13380 is
// 0x3444 and is written as 00 00 34 44.
void put_be32(std::string& data, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

// The little-endian counterpart: 13380 in four bytes is written as 44 34 00 00.
void put_le(std::string& data, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace

TEST(ImageHeader, EveryFormatReportsTheSizeItsHeaderDeclares) {
  const cv::Mat picture = pattern(50, 70);
  cv::Mat as_float, grey;
  // Scaled to 0..1 for the two formats written from float samples, PFM and HDR; the one-channel
  // copy is for PGM.
  picture.convertTo(as_float, CV_32FC3, 1.0 / 255);
  cv::extractChannel(picture, grey, 0);
  // Cases refer to the pictures without copying them, so the three matrices must outlive the
  // table.
  struct Case {
    const char* ext;
    vt::image::ImageFormat format;
    const cv::Mat& image;
  } cases[] = {
      {".png", vt::image::ImageFormat::Png, picture},   {".jpg", vt::image::ImageFormat::Jpeg, picture},
      {".bmp", vt::image::ImageFormat::Bmp, picture},   {".tiff", vt::image::ImageFormat::Tiff, picture},
      {".webp", vt::image::ImageFormat::WebP, picture}, {".ppm", vt::image::ImageFormat::Pnm, picture},
      {".pgm", vt::image::ImageFormat::Pnm, grey},   {".pam", vt::image::ImageFormat::Pam, picture},
      {".pfm", vt::image::ImageFormat::Pfm, as_float},  {".ras", vt::image::ImageFormat::SunRaster, picture},
      {".hdr", vt::image::ImageFormat::Hdr, as_float},  {".jp2", vt::image::ImageFormat::Jpeg2000, picture},
  };
  for (const auto& c : cases) {
    // Width 70 and height 50 differ, so a reader that swaps the two fields is caught. The same
    // bytes are then decoded, which ties the header's answer to the real picture.
    const std::string bytes = encoded(c.ext, c.image);
    const auto header = vt::image::read_image_header(bytes);
    ASSERT_TRUE(header) << c.ext;
    EXPECT_EQ(header->format, c.format) << c.ext;
    EXPECT_EQ(header->width, 70u) << c.ext;
    EXPECT_EQ(header->height, 50u) << c.ext;
    const cv::Mat decoded = vt::image::decode_bytes(bytes);
    EXPECT_EQ(decoded.size(), cv::Size(70, 50)) << c.ext;
    EXPECT_EQ(decoded.type(), CV_8UC3) << c.ext;
    EXPECT_FALSE(vt::image::read_image_header(bytes.substr(0, 4))) << c.ext;  // a header cut short
  }
  EXPECT_FALSE(vt::image::read_image_header(encoded(".exr", as_float)));  // not among the formats read
}

TEST(ImageHeader, PicturesAboveThePixelLimitAreRefusedBeforeDecoding) {
  // The real pictures are tiny and only their declared size is patched. 13380 x 13375 is
  // 178957500, which is 530 pixels over the limit, so the check must be exact and must come from
  // the header, as there is no such amount of pixel data.
  const cv::Mat picture = pattern(5, 7);
  const std::string too_large = "exceeds the limit of 178956970 pixels";
  // 13380 x 13375 is just above the limit.
  std::string png = encoded(".png", picture);
  put_be32(png, 16, 13380);
  put_be32(png, 20, 13375);
  std::uint32_t crc = 0;  // the header chunk's checksum must stay valid for the header to be read
  {
    // The checksum covers the chunk's four type bytes and 13 data bytes, 17 from offset 12. The
    // matrix wraps the string's memory without copying, so it already sees the new width at 16 and
    // height at 20; patching them after this would leave the checksum stale.
    const cv::Mat chunk(1, 17, CV_8UC1, png.data() + 12);
    static std::uint32_t table[256];
    // Table for the usual reflected CRC-32: each entry is the effect of one byte, worked out bit
    // by bit.
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    // The register starts with all bits set and is inverted at the end, as PNG requires.
    crc = 0xffffffffu;
    for (int i = 0; i < 17; ++i) crc = table[(crc ^ chunk.at<std::uint8_t>(0, i)) & 0xff] ^ (crc >> 8);
    crc ^= 0xffffffffu;
  }
  put_be32(png, 29, crc);
  EXPECT_NE(refusal(png).find(too_large), std::string::npos) << refusal(png);

  std::string bmp = encoded(".bmp", picture);
  // In a BMP the width is at offset 18 and the height at 22, both little-endian.
  put_le(bmp, 18, 13380, 4);
  put_le(bmp, 22, 13375, 4);
  EXPECT_NE(refusal(bmp).find(too_large), std::string::npos) << refusal(bmp);

  std::string jpeg = encoded(".jpg", picture);
  // Finds the baseline frame header. After the two marker bytes come a two-byte length and one
  // byte of precision, so the height starts at +5 and the width at +7, high byte first: 13375 is
  // 0x343f and 13380 is 0x3444.
  const std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(0x34), jpeg[sof + 6] = static_cast<char>(0x3f);  // height 13375
  jpeg[sof + 7] = static_cast<char>(0x34), jpeg[sof + 8] = static_cast<char>(0x44);  // width 13380
  EXPECT_NE(refusal(jpeg).find(too_large), std::string::npos) << refusal(jpeg);

  // These two texts are headers with no pixels after them, so a reader that started decoding would
  // report something other than the limit.
  EXPECT_NE(refusal("P6\n13380 13375\n255\n").find(too_large), std::string::npos);
  EXPECT_NE(refusal("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 32000 +X 32000\n").find(too_large), std::string::npos);
  std::string ras = encoded(".ras", picture);
  // A Sun raster header holds the width at offset 4 and the height at 8, big-endian, after its
  // four-byte magic number.
  put_be32(ras, 4, 40000);
  put_be32(ras, 8, 40000);
  EXPECT_NE(refusal(ras).find(too_large), std::string::npos);
}

TEST(ImageCodec, PngDecodesAsTheImageLibraryDecodesIt) {
  // Pictures of every PNG colour type and depth, written by Pillow.
  py::dict scope;
  // The fixed seed gives the same pictures on every run. 17 colours are one too many for 4-bit
  // indices, while the last picture is stored with 2-bit ones, so both wide and packed palette
  // rows are covered.
  py::exec(R"(
import io
import numpy as np
from PIL import Image
rng = np.random.default_rng(11)
rgb = Image.fromarray(rng.integers(0, 256, (9, 13, 3), dtype=np.uint8))
palette = rgb.convert("P", palette=Image.ADAPTIVE, colors=17)
with_transparency = palette.copy()
with_transparency.info["transparency"] = 3
grey16 = Image.fromarray(rng.integers(0, 65536, (9, 13), dtype=np.uint16))
images = [(rgb, {}), (rgb.convert("RGBA"), {}), (rgb.convert("L"), {}), (rgb.convert("LA"), {}),
          (rgb.convert("1"), {}), (palette, {}), (with_transparency, {}), (grey16, {}),
          (rgb.convert("P", palette=Image.ADAPTIVE, colors=4), {"bits": 2})]
files = []
for image, options in images:
    out = io.BytesIO()
    image.save(out, "PNG", **options)
    files.append(out.getvalue())
)",
           scope);
  for (py::handle file : scope["files"]) {
    const std::string bytes = file.cast<std::string>();
    // The matrix only borrows the string's memory, so `bytes` must stay alive until imdecode
    // returns; the const_cast is harmless because the decoder only reads.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
    const cv::Mat expected = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    const cv::Mat decoded = vt::image::decode_bytes(bytes);
    // Fatal on a mismatch, because cv::norm throws for matrices of different sizes.
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0);
  }
}

namespace {

// A YCCK JPEG (Adobe transform 2) of a CMYK picture, written with libjpeg: the image library
// writes none.
std::string ycck_jpeg(const cv::Mat& cmyk) {
  // Takes a CV_8UC4 picture, whose rows already have the four interleaved samples per pixel that
  // libjpeg expects. The error manager must be set before the compressor is created, since
  // creation can already report errors through it.
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer and may replace it as it grows; `out` and `size` are only
  // final after jpeg_finish_compress.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(cmyk.cols);
  info.image_height = static_cast<JDIMENSION>(cmyk.rows);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // The order matters: the defaults are derived from in_color_space, so that is set first, and
  // they also choose a file colour space, so YCCK is set after them.
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_YCCK);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < cmyk.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(cmyk.ptr<JSAMPLE>(y));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  // Destroying the compressor does not release the memory destination's buffer, so it is freed
  // here, after the copy into `bytes`.
  std::free(out);
  jpeg_destroy_compress(&info);
  return bytes;
}

// OpenCV's own decode, with the warnings that its JPEG decoder prints on file descriptor 2 kept
// out of the test output.
cv::Mat opencv_decode(const std::string& bytes) {
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  // Text still buffered is flushed first, or it could end up in /dev/null with the decoder's
  // warnings.
  std::fflush(stderr);
  // Keeps a second descriptor for the real stderr, from which descriptor 2 is restored after the
  // decode.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
  cv::Mat decoded = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  ::dup2(saved, 2);
  ::close(saved);
  return decoded;
}

}  // namespace

TEST(ImageCodec, JpegDecodesAsTheImageLibraryDecodesIt) {
  py::dict scope;
  // The 53 x 37 picture is no multiple of 8 or 16 either way, so its edge blocks are only partly
  // used. A segment's length field counts its own two bytes but not the marker, hence at + 2 +
  // length: a table of length 31 removes 33 bytes. The damage starts 40 bytes past the scan marker
  // and stops short of the end, so the headers and end marker stay intact.
  py::exec(R"(
import io
import numpy as np
from PIL import Image
rng = np.random.default_rng(12)
y, x = np.mgrid[0:37, 0:53]
smooth = np.stack([x * 4, y * 6, (x + y) * 2], -1) + rng.normal(0, 25, (37, 53, 3))
picture = Image.fromarray(np.clip(smooth, 0, 255).astype(np.uint8))
def jpeg(image, **options):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=90, **options)
    return out.getvalue()
def without_huffman_tables(data):
    # Motion-JPEG frames leave out the standard tables that the decoder then assumes.
    at = data.index(b"\xff\xc4")
    while data[at:at + 2] == b"\xff\xc4":
        data = data[:at] + data[at + 2 + int.from_bytes(data[at + 2:at + 4], "big"):]
    return data
def damaged(data):
    data = bytearray(data)
    scan = data.index(b"\xff\xda")
    for at in range(scan + 40, len(data) - 10, 97):
        data[at] ^= 0x5A
    return bytes(data)
files = {
    "4:2:0": jpeg(picture, subsampling=2),
    "4:2:2": jpeg(picture, subsampling=1),
    "4:4:4": jpeg(picture, subsampling=0),
    "progressive": jpeg(picture, progressive=True),
    "optimized": jpeg(picture, optimize=True),
    "restart markers": jpeg(picture, restart_marker_blocks=3),
    "grey": jpeg(picture.convert("L")),
    "cmyk": jpeg(picture.convert("CMYK")),
    "no huffman tables": without_huffman_tables(jpeg(picture)),
    "damaged inside": damaged(jpeg(picture)),
}
)",
           scope);
  std::vector<std::pair<std::string, std::string>> files;
  for (auto item : scope["files"].cast<py::dict>())
    files.emplace_back(item.first.cast<std::string>(), item.second.cast<std::string>());
  cv::Mat cmyk(29, 41, CV_8UC4);
  cv::randu(cmyk, 0, 256);
  files.emplace_back("ycck", ycck_jpeg(cmyk));
  for (const auto& [name, bytes] : files) {
    const cv::Mat expected = opencv_decode(bytes);
    // OpenCV must itself produce a picture for every file, even the damaged one; an empty
    // reference would make the comparison meaningless.
    ASSERT_FALSE(expected.empty()) << name;
    const cv::Mat decoded = vt::image::decode_bytes(bytes);
    ASSERT_EQ(decoded.type(), CV_8UC3) << name;
    ASSERT_EQ(decoded.size(), expected.size()) << name;
    // Exact equality, also for the lossy format: upsampling, colour conversion and the handling of
    // damaged data must all agree with OpenCV.
    EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0.0) << name;
  }
}

TEST(ImageCodec, JpegCutBeforeItsLastRowIsRefused) {
  const std::string jpeg = encoded(".jpg", pattern(40, 30));
  // Only the two-byte end marker follows the coded data, so even the shortest cut, 20 bytes,
  // removes part of the last rows.
  for (const std::size_t size : {jpeg.size() / 10, jpeg.size() / 2, jpeg.size() - 20})
    EXPECT_EQ(refusal(jpeg.substr(0, size)), "Cannot decode image data: JPEG data is truncated") << size;
}

TEST(ImageHeader, GifAndTgaReportTheirSize) {
  py::dict scope;
  py::exec(R"(
import io
from PIL import Image
files = []
for kind, options in [("GIF", {}), ("TGA", {}), ("TGA", {"compression": "tga_rle"})]:
    out = io.BytesIO()
    Image.new("RGB", (70, 50), (10, 20, 30)).save(out, kind, **options)
    files.append((kind, out.getvalue()))
)",
           scope);
  for (py::handle file : scope["files"]) {
    const auto [kind, bytes] = file.cast<std::pair<std::string, std::string>>();
    const auto header = vt::image::read_image_header(bytes);
    ASSERT_TRUE(header) << kind;
    EXPECT_EQ(header->format, kind == "GIF" ? vt::image::ImageFormat::Gif : vt::image::ImageFormat::Tga);
    EXPECT_EQ(header->width, 70u) << kind;
    EXPECT_EQ(header->height, 50u) << kind;
    // Looks at the bottom right pixel, so the whole picture must have been read. The channels are
    // in BGR order, which turns (10, 20, 30) into (30, 20, 10).
    EXPECT_EQ(vt::image::decode_bytes(bytes).at<cv::Vec3b>(49, 69), cv::Vec3b(30, 20, 10)) << kind;
  }
  // Bytes that start no known format and hold no valid TGA header stay unknown.
  EXPECT_FALSE(vt::image::read_image_header(std::string(18, '\x07')));
}

namespace {

// GIF stores its numbers low byte first: 300 is 0x012c and becomes 2c 01. Values must be below
// 65536, as higher bits are dropped.
std::string le16(unsigned value) { return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; }

// A GIF header: the logical screen, with a two-colour table when `colour_table`.
std::string gif_screen(unsigned width, unsigned height, bool colour_table) {
  // The lengths passed to std::string are needed because the literals hold zero bytes, at which a
  // plain conversion would stop. The flag 0x80 announces a colour table, and its low bits of 0
  // mean two entries, the six bytes added below.
  std::string data = "GIF89a" + le16(width) + le16(height) + std::string(colour_table ? "\x80" : "\0", 1) + '\0' + '\0';
  return colour_table ? data + std::string("\0\0\0\xff\xff\xff", 6) : data;
}

// The coded data is the same few bytes whatever size is declared, so this serves tests that read
// headers or never reach the frame; a frame that must decode comes from gif_filled_frame.
std::string gif_frame(unsigned x, unsigned y, unsigned width, unsigned height) {
  return "," + le16(x) + le16(y) + le16(width) + le16(height) + std::string("\0\x02\x02\x44\x01\0", 6);
}

// A frame of palette index 0 throughout, coded as a clear code before each pixel (3-bit codes).
std::string gif_filled_frame(unsigned x, unsigned y, unsigned width, unsigned height) {
  // With a minimum code size of 2, codes 0 to 3 are colours, 4 clears the dictionary and 5 ends
  // the data. Clearing before each pixel keeps the dictionary from growing, so the code width
  // stays at 3 bits and no real compressor is needed.
  std::string codes;
  std::uint32_t bits = 0;
  int held = 0;
  // Packs codes from the lowest bit up. Codes 4, 0, 4 make nine bits, 0x104: the byte 0x04 goes
  // out and one bit, a 1, stays held. Fewer than eight bits are left after each call.
  auto put = [&](std::uint32_t code) {
    bits |= code << held;
    for (held += 3; held >= 8; held -= 8, bits >>= 8) codes += static_cast<char>(bits & 0xff);
  };
  for (unsigned i = 0; i < width * height; ++i) {
    put(4);
    put(0);
  }
  put(5);
  // Writes the bits left over, padded with zeros. A 5 x 5 frame has 51 codes, 153 bits, so 19 full
  // bytes and one more for the last bit.
  if (held > 0) codes += static_cast<char>(bits);
  std::string data = "," + le16(x) + le16(y) + le16(width) + le16(height) + std::string("\0\x02", 2);
  // A sub-block's length is a single byte, so the data is split at 255. A 12 x 30 frame has 721
  // codes in 271 bytes, giving blocks of 255 and 16.
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::string block = codes.substr(at, 255);
    data += static_cast<char>(block.size()) + block;
  }
  // A sub-block of length zero ends the frame's data.
  return data + '\0';
}

}  // namespace

TEST(ImageHeader, GifSizeHoldsItsFirstFrame) {
  const std::string control(std::string("!\xf9\x04\0\0\0\0\0", 8));  // graphic control extension
  const std::string comment(std::string("!\xfe\x03one\x02tw\0", 10));  // two data sub-blocks
  // The size is the screen enlarged to hold the first frame: a 20 x 3 frame at (5, 7) on a 10 x 10
  // screen gives max(10, 5 + 20) = 25 by max(10, 7 + 3) = 10. Where no complete frame header comes
  // before the end, the screen's own size stands.
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t width, height;
  } cases[] = {
      {"frame inside the screen", gif_screen(10, 10, true) + gif_frame(2, 2, 5, 5) + ";", 10, 10},
      {"frame past the screen", gif_screen(10, 10, true) + gif_frame(5, 7, 20, 3) + ";", 25, 10},
      {"after extensions", gif_screen(10, 10, true) + control + comment + gif_frame(0, 0, 12, 30) + ";", 12, 30},
      {"without a colour table", gif_screen(10, 10, false) + gif_frame(0, 0, 12, 30) + ";", 12, 30},
      {"after a stray byte", gif_screen(10, 10, true) + "x" + gif_frame(0, 0, 12, 30) + ";", 12, 30},
      {"no frame before the end", gif_screen(10, 10, true) + ";" + gif_frame(0, 0, 12, 30), 10, 10},
      {"frame header cut short", gif_screen(10, 10, true) + gif_frame(0, 0, 12, 30).substr(0, 6), 10, 10},
      {"extension cut short", gif_screen(10, 10, true) + comment.substr(0, 6), 10, 10},
  };
  for (const auto& c : cases) {
    const auto header = vt::image::read_image_header(c.data);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->format, vt::image::ImageFormat::Gif) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
  }
}

TEST(ImageHeader, GifSizeIsTheSizeOfTheDecodedPicture) {
  // An extension without data sub-blocks ends at its terminator, so the frame right after it is the
  // first; a reader that took the frame's first byte for a sub-block length would reach the second.
  const std::string empty_extension("!\x01\0", 3);
  // Frames that get decoded carry full pixel data here. The second frame after the empty extension
  // declares 10000 x 9000, so a reader that skipped the first would show it at once in the size.
  struct Case {
    const char* name;
    std::string data;
    int width, height;
  } cases[] = {
      {"frame inside the screen", gif_screen(10, 10, true) + gif_filled_frame(2, 2, 5, 5) + ";", 10, 10},
      {"frame past the screen", gif_screen(10, 10, true) + gif_filled_frame(5, 7, 20, 3) + ";", 25, 10},
      {"after an extension without data sub-blocks",
       gif_screen(10, 10, false) + empty_extension + gif_filled_frame(0, 0, 12, 30) + gif_frame(0, 0, 10000, 9000) + ";",
       12, 30},
      {"after a stray byte", gif_screen(10, 10, true) + "x" + gif_filled_frame(0, 0, 12, 30) + ";", 12, 30},
  };
  for (const auto& c : cases) {
    const auto header = vt::image::read_image_header(c.data);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(header->width, static_cast<std::uint64_t>(c.width)) << c.name;
    EXPECT_EQ(header->height, static_cast<std::uint64_t>(c.height)) << c.name;
    // Header and decoder must agree, as the header's size is what the pixel limit is checked
    // against before decoding.
    const cv::Mat decoded = vt::image::decode_bytes(c.data);
    EXPECT_EQ(decoded.size(), cv::Size(c.width, c.height)) << c.name;
  }
}

TEST(ImageCodec, GifDecoderHoldsThePixelLimitAndNamesWhatIsWrong) {
  const std::string gif = gif_screen(10, 10, true) + gif_filled_frame(5, 7, 20, 3) + ";";
  // The picture is 25 x 10, exactly 250 pixels, so the limit itself is still allowed and 249 is
  // the first value to refuse it.
  EXPECT_EQ(vt::image::decode_gif(gif, 250).size(), cv::Size(25, 10));
  try {
    vt::image::decode_gif(gif, 249);
    ADD_FAILURE() << "decoded above the limit";
  } catch (const vt::Error& e) {
    EXPECT_STREQ(e.what(), "Image of 25x10 pixels exceeds the limit of 249 pixels");
  }
  // The ten bytes removed are the trailer, the block terminator and the last eight of the 46 coded
  // bytes, so the pixel data itself ends early.
  EXPECT_EQ(refusal(gif.substr(0, gif.size() - 10)), "Cannot decode image data: GIF data is truncated");
  // The frame comes after the trailer, where reading stops, so it does not count.
  EXPECT_EQ(refusal(gif_screen(10, 10, true) + ";" + gif_filled_frame(0, 0, 1, 1)),
            "Cannot decode image data: GIF data holds no frame");
}
