/*
 * Checks the form parsers: the streaming multipart parser, the boundary lookup in a content type,
 * and the URL-encoded form. The multipart parser takes its body through any number of feed calls,
 * and finish then returns the parts. A bad body raises FormError from whichever of the two calls
 * can first tell, and limits are applied while data is still coming in.
 */
#include <gtest/gtest.h>

#include <random>

#include "server/api/multipart_parser.hpp"

using namespace vt::api;

namespace {

// One body with the awkward cases together: text before the first and after the last delimiter,
// blanks behind a delimiter, escaped quotes in a file name, image bytes holding near-delimiters
// such as "--XyQ", a percent-encoded filename*, and a file without content.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"region\"\r\n"
    "\r\n"
    "eu\r\n"
    "--XyZ   \r\n"
    "Content-Disposition: form-data; name=\"image\"; filename=\"a \\\"b\\\".jpg\"\r\n"
    "Content-Type: image/jpeg\r\n"
    "\r\n"
    "\xff\xd8\r\n--Xy not yet\r\n--XyQ\xff\xd9\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"images\"; filename*=utf-8''%E2%82%AC.png\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

void expect_parts(const std::vector<FormPart>& parts) {
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "region");
  // No file name at all marks a plain field; an optional tells this apart from an empty name.
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].data, "eu");
  EXPECT_EQ(parts[1].name, "image");
  EXPECT_EQ(parts[1].filename, "a \"b\".jpg");
  EXPECT_EQ(parts[1].content_type, "image/jpeg");
  // The near-delimiters stay in the data, while the line break just before the real delimiter
  // belongs to the delimiter and is cut.
  EXPECT_EQ(parts[1].data, "\xff\xd8\r\n--Xy not yet\r\n--XyQ\xff\xd9");
  EXPECT_EQ(parts[2].filename, "\xe2\x82\xac.png");
  EXPECT_EQ(parts[2].data, "");
}

std::vector<FormPart> parse_in_pieces(const std::string& body, std::mt19937& rng, size_t max_piece) {
  MultipartParser parser("XyZ");
  size_t at = 0;
  while (at < body.size()) {
    // Sizes run from 1 to max_piece and are capped at what is left, so each round moves on and the
    // loop ends.
    const size_t n = std::min(body.size() - at, std::uniform_int_distribution<size_t>(1, max_piece)(rng));
    parser.feed(std::string_view(body).substr(at, n));
    at += n;
  }
  return parser.finish();
}

}  // namespace

TEST(Multipart, WholeBodyAndAnySplit) {
  MultipartParser whole("XyZ");
  whole.feed(kBody);
  expect_parts(whole.finish());
  std::mt19937 rng(7);
  // Odd rounds use pieces of at most 3 bytes, shorter than "--XyZ", so every delimiter is split
  // across feeds. The fixed seed makes a failure repeatable.
  for (int round = 0; round < 300; ++round) expect_parts(parse_in_pieces(kBody, rng, round % 2 ? 3 : 40));
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // Inside quotes a semicolon is part of the boundary and doesn't end the parameter.
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("multipart/form-data; BOUNDARY=x"), "x");
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
}

TEST(Multipart, MalformedBodiesAreRefused) {
  const char* bodies[] = {
      "",                                                                  // no delimiter at all
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",  // never closed
      "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",                         // bad header line
      "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--",              // no disposition
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--",       // no name
      "--XyZgarbage\r\n",                                                   // junk after a delimiter
  };
  for (const char* body : bodies) {
    MultipartParser parser("XyZ");
    // Both calls stand in the checked block because an empty or unclosed body can be known as bad
    // only when finish says that no more is coming.
    EXPECT_THROW(
        {
          parser.feed(body);
          parser.finish();
        },
        FormError)
        << body;
  }
}

TEST(Multipart, LimitsOnFieldsAndHeaders) {
  MultipartParser::Limits limits;
  limits.max_field_bytes = 10;
  limits.max_fields = 2;
  limits.max_header_bytes = 100;
  {
    MultipartParser parser("b", limits);
    // The value has 11 bytes, one over the limit of 10.
    EXPECT_THROW(parser.feed("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789A\r\n--b--"), FormError);
  }
  {
    MultipartParser parser("b", limits);
    std::string body;
    for (int i = 0; i < 3; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    // The third field breaks the limit of 2 during feed, though the body is never closed.
    EXPECT_THROW(parser.feed(body), FormError);
  }
  {
    MultipartParser parser("b", limits);
    // This header line has no end yet, so the size must be checked on unfinished lines too;
    // otherwise a header could grow without bound in memory.
    EXPECT_THROW(parser.feed("--b\r\nX-Long: " + std::string(200, 'h')), FormError);
  }
  {
    // Files are not held to the field size.
    MultipartParser parser("b", limits);
    parser.feed("--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + std::string(1000, 'z') +
                "\r\n--b--\r\n");
    EXPECT_EQ(parser.finish().at(0).data.size(), 1000u);
  }
}

TEST(Multipart, RandomBytesNeverCrash) {
  std::mt19937 rng(11);
  // Drawing from the characters of the format itself makes random bodies hit delimiters, colons
  // and quotes far more often than arbitrary bytes would.
  const std::string alphabet = "-XyZ\r\n:;=\" abcform-dataContent-Disposition\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const size_t n = std::uniform_int_distribution<size_t>(0, 300)(rng);
    for (size_t i = 0; i < n; ++i) body += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    // A real delimiter in front takes every third body past the preamble and into header parsing.
    if (round % 3 == 0) body = "--XyZ\r\n" + body;
    // FormError is an accepted outcome; any other exception escapes and fails the test.
    try {
      MultipartParser parser("XyZ");
      parser.feed(body);
      parser.finish();
    } catch (const FormError&) {
    }
  }
}

TEST(UrlEncodedForm, Fields) {
  // A plus sign becomes a blank, percent codes become bytes, and both an empty value and a name
  // without "=" still make a part.
  auto parts = parse_urlencoded_form("region=eu+west&x=%E2%82%AC&empty=&flag");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].data, "eu west");
  EXPECT_EQ(parts[1].data, "\xe2\x82\xac");
  EXPECT_EQ(parts[2].data, "");
  EXPECT_EQ(parts[3].name, "flag");
}
