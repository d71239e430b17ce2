// Lenient base64 decoding, checked against cases and against Python's base64.b64decode.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <random>
#include <string>

#include "common/crypto.hpp"
#include "common/errors.hpp"

namespace py = pybind11;
using vt::crypto::base64_decode;
using vt::crypto::base64_encode;

namespace {

struct Case {
  const char* text;
  const char* decoded;  // null: fails with `error`
  const char* error;
};

const Case kCases[] = {
    {"", "", nullptr},
    {"QUJD", "ABC", nullptr},
    {"QUI=", "AB", nullptr},
    {"QQ==", "A", nullptr},
    {"QU\nJD\r\nRA==\n", "ABCD", nullptr},       // line breaks are skipped
    {" Q U J D ", "ABC", nullptr},                // so are blanks
    {"QU-J_D", "ABC", nullptr},                   // and the URL-safe characters
    {"QQ==QUJD", "A", nullptr},                   // the fill that closes a group ends the text
    {"QUI=QUJD", "AB", nullptr},
    {"=QUJD", "ABC", nullptr},                    // a fill that closes nothing is skipped
    {"QQ=x=", "A\x0c", nullptr},                  // a data character between fills resets the count
    {"QUJDQ", nullptr, "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
    {"Q", nullptr, "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
    {"QUJDQQ", nullptr, "Incorrect padding"},
    {"QUJDQUI", nullptr, "Incorrect padding"},
    {"QQ=", nullptr, "Incorrect padding"},
    {"data:image/png;base64,QUJD", nullptr, "Incorrect padding"},  // a data-URL prefix is not stripped
    {"QUJD\xc3\xa9", nullptr, "string argument should contain only ASCII characters"},
};

std::string python_decode(const std::string& text, bool& failed) {
  try {
    failed = false;
    return py::module_::import("base64").attr("b64decode")(py::str(text)).cast<std::string>();
  } catch (py::error_already_set& e) {
    failed = true;
    return py::str(e.value()).cast<std::string>();
  }
}

}  // namespace

TEST(Base64Decode, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    if (c.decoded) {
      EXPECT_EQ(base64_decode(c.text), c.decoded);
      continue;
    }
    try {
      base64_decode(c.text);
      ADD_FAILURE() << "no failure";
    } catch (const vt::Error& e) {
      EXPECT_EQ(e.kind(), vt::ErrorKind::Value);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Base64Decode, RoundTripOfEveryLength) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    data += static_cast<char>(n * 37);
  }
}

// Random texts over the alphabet, fills and skipped characters decode (or fail) as Python's
// decoder does.
TEST(Base64Decode, AgreesWithPython) {
  const std::string pieces = "ABCDQwxyz019+/====\n -_.*";
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 14);
    for (int i = 0; i < length; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    bool python_failed = false;
    const std::string expected = python_decode(text, python_failed);
    try {
      const std::string ours = base64_decode(text);
      EXPECT_FALSE(python_failed) << expected;
      EXPECT_EQ(ours, expected);
    } catch (const vt::Error& e) {
      EXPECT_TRUE(python_failed);
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}
