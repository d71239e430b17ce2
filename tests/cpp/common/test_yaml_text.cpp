/*
 * Checks how YAML text becomes JSON values and back. Plain scalars are resolved on their own
 * first, then whole documents are parsed, and dumped text must parse to the value it came from.
 * Several cases compare the serialized form as well, because that also shows key order. The rest
 * are inputs that must end in an error: object tags, forbidden characters, and aliases that loop
 * or multiply.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/yaml_text.hpp"

using vt::json::Json;
using vt::yaml::dump_yaml;
using vt::yaml::parse_yaml;
using vt::yaml::resolve_plain_scalar;

// The less obvious rows: 1:30 is base 60, so 1 * 60 + 30 = 90; 010 is octal 8, while 08 has no
// octal reading and stays text; 1e3 stays text because a YAML 1.1 float needs the dot.
TEST(YamlResolve, PlainScalarsFollowTheYaml11Rules) {
  struct Case {
    const char* text;
    Json expected;
  } cases[] = {
      {"yes", true},   {"NO", false},  {"on", true},     {"y", "y"},          {"~", nullptr},
      {"", nullptr},   {"0", 0},       {"-0b101", -5},   {"0x_1f", 31},       {"010", 8},
      {"1_000", 1000}, {"1:30", 90},   {"1.5", 1.5},     {"1.0e+3", 1000.0},  {"1e3", "1e3"},
      {"08", "08"},    {".5", 0.5},    {"text", "text"}, {"2024-01-02", "2024-01-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_plain_scalar(c.text), c.expected) << c.text;
}

TEST(YamlParse, RefusesTagsThatWouldBuildObjects) {
  EXPECT_THROW(parse_yaml("a: !!python/object:os.system {}\n"), vt::Error);
  EXPECT_THROW(parse_yaml("a: !!set {x}\n"), vt::Error);
  EXPECT_THROW(parse_yaml("a: !local 1\n"), vt::Error);
  EXPECT_EQ(parse_yaml("a: !!int '12'\n"), Json::parse(R"({"a": 12})"));
}

TEST(YamlParse, StopsOnSelfReferencingAliases) {
  // The list contains its own anchor, so expanding it would never end.
  EXPECT_THROW(parse_yaml("a: &x [*x]\n"), vt::Error);
}

TEST(YamlParse, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  Json value = parse_yaml("b: 1\na: 2\nb: 3\n");
  EXPECT_EQ(value.dump(), R"({"b":3,"a":2})");
}

TEST(YamlDump, RoundTripsKeyOrderAndTypes) {
  Json value = Json::parse(R"({"z": {"on": "on", "n": 1, "f": 2.0, "e": [], "m": {}}, "a": [true, null, "1.5"]})");
  std::string text = dump_yaml(value);
  // Equality covers the values; the dump comparison below adds key order and the difference
  // between 2.0 and 2. The strings "on" and "1.5" must not come back as a boolean and a number.
  EXPECT_EQ(parse_yaml(text), value) << text;
  EXPECT_EQ(parse_yaml(text).dump(), value.dump());
}

TEST(YamlParse, MergeKeysBringInAnchoredMappings) {
  Json value = parse_yaml(
      "base: &b {host: a, port: 1}\n"
      "other: &o {port: 2, threads: 3}\n"
      "one:\n  <<: *b\n  port: 9\n"
      "two:\n  <<: [*b, *o]\n");
  EXPECT_EQ(value["one"].dump(), R"({"host":"a","port":9})");
  // In a merge list the earlier mapping wins, so port is 1 from the first and not 2. The key order
  // fits applying the list from its end: port and threads come first, then host is added and port
  // overwritten in place.
  EXPECT_EQ(value["two"].dump(), R"({"port":1,"threads":3,"host":"a"})");
}

TEST(YamlResolve, LongPlainScalarsResolveWithoutDeepRecursion) {
  const std::string digits(200'000, '1');
  EXPECT_EQ(resolve_plain_scalar("x" + digits), Json("x" + digits));
  EXPECT_EQ(resolve_plain_scalar("1" + std::string(200'000, '_')), Json(1));
  // Digits past the thirtieth are far below the spacing of doubles near 0.1, so the shortened text
  // gives the same number.
  EXPECT_EQ(resolve_plain_scalar("0." + digits), Json(std::stod("0." + digits.substr(0, 30))));
  EXPECT_THROW(resolve_plain_scalar(digits), vt::Error);  // more digits than Python converts
}

TEST(YamlResolve, IntegersKeepAnySize) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"-9223372036854775808", "-9223372036854775808"}, {"9223372036854775808", "9223372036854775808"},
      {"18446744073709551616", "18446744073709551616"}, {"0x1_0000_0000_0000_0000", "18446744073709551616"},
      {"-0b1" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000" "0000", "-18446744073709551616"},
      {"0777777777777777777777777", "4722366482869645213695"},
  };
  // Compared as text because the values leave the 64-bit range: the binary row is minus 2^64 and
  // the octal one 2^72 - 1.
  for (const auto& c : cases) EXPECT_EQ(vt::json::dumps(resolve_plain_scalar(c.text)), c.json) << c.text;
}

TEST(YamlDump, TextsThatLookLikeNumbersAreQuotedEvenWhenTheyConvertToNone) {
  for (const char* text : {"0x_", "0b_", "0_", "-0x__", "1:_"}) {
    Json value = Json::object();
    value["v"] = text;
    // Unquoted, a text such as 0x_ fits the YAML 1.1 integer pattern, where underscores may stand
    // among the digits, so it would not return as a string.
    EXPECT_EQ(parse_yaml(dump_yaml(value)), value) << text;
  }
}

TEST(YamlParse, RefusesCharactersYamlDoesNotAllow) {
  // The explicit length 7 keeps the NUL inside the string, where the plain constructor would stop.
  // The last text holds U+FFFE.
  for (std::string text : {std::string("a: x\0y\n", 7), std::string("a: x\x01y\n"), std::string("a: \x7f\n"),
                           std::string("a: \xef\xbf\xbe\n")}) {
    EXPECT_THROW(parse_yaml(text), vt::Error) << text;
  }
  EXPECT_EQ(parse_yaml("a: \"tab\there\"\r\nb: \xc2\x85x\n")["a"], "tab\there");
}

TEST(YamlParse, AliasesThatMultiplyValuesAreStopped) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line from b to i lists the previous anchor ten times, so a short text stands for 10^9
  // values at i.
  for (char p = 'a', n = 'b'; n <= 'i'; ++p, ++n) {
    text += std::string(1, n) + ": &" + n + " [";
    for (int k = 0; k < 10; ++k) text += std::string(k ? ", " : "") + "*" + p;
    text += "]\n";
  }
  try {
    parse_yaml(text);
    FAIL();
  } catch (const vt::Error& e) {
    EXPECT_STREQ(e.what(), "the document expands to too many values");
  }
  // Moderate sharing still works, and each alias yields the full value.
  EXPECT_EQ(parse_yaml("a: &x {k: [1]}\nb: *x\nc: *x\n")["c"]["k"][0], 1);
}
