#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

using nlohmann::json;
using tolvo::json::write;

namespace {

std::string str(const json& j) {
  auto s = write(j);
  EXPECT_TRUE(s.has_value());
  return s.value_or("<failed>");
}

TEST(JsonWriter, CompactObjectsAndScalars) {
  EXPECT_EQ(str(json{{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(str(json{{"b", false}, {"n", nullptr}, {"a", json::array({1, -2, 3})}}),
            R"({"a":[1,-2,3],"b":false,"n":null})");
  EXPECT_EQ(str(json::object()), "{}");
  EXPECT_EQ(str(json{{"s", json::array()}}), R"({"s":[]})");
  EXPECT_EQ(str(json{{"i", std::numeric_limits<int64_t>::min()}}),
            R"({"i":-9223372036854775808})");
  EXPECT_EQ(str(json{{"u", std::numeric_limits<uint64_t>::max()}}),
            R"({"u":18446744073709551615})");
}

struct EscapeCase {
  std::string input;
  std::string expected;  // the JSON string, with its quotes
};

class JsonStringEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapes, ExactBytes) {
  std::string out;
  tolvo::json::appendString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringEscapes,
    ::testing::Values(
        EscapeCase{"a/b", R"("a\/b")"}, EscapeCase{"say \"hi\"", R"("say \"hi\"")"},
        EscapeCase{"back\\slash", R"("back\\slash")"}, EscapeCase{"a\tb", R"("a\tb")"},
        EscapeCase{"line\nfeed", R"("line\nfeed")"}, EscapeCase{"cr\r", R"("cr\r")"},
        EscapeCase{std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
        EscapeCase{std::string("nul\0x", 5), R"("nul\u0000x")"},
        EscapeCase{"\x7f", "\"\x7f\""},
        EscapeCase{"Grüße, €, 日本, 😀", "\"Grüße, €, 日本, 😀\""},
        // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part.
        EscapeCase{"a\xffz", "\"a\xEF\xBF\xBDz\""},
        EscapeCase{"\xC3", "\"\xEF\xBF\xBD\""},
        EscapeCase{"\xE2\x82", "\"\xEF\xBF\xBD\""},
        EscapeCase{"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"", R"("")"}));

// Long texts are scanned a word at a time: every byte that needs an escape
// is found at every position of a word, also next to multi-byte UTF-8,
// and beside bytes just above and below the ones escaped.
TEST(JsonWriter, EscapesAtEveryPositionOfALongText) {
  const std::string filler = "abcdefghijklmnopqrstu\xC3\xA9vwxyz0123456789ABCDEFGHIJ";
  for (int c = 0; c < 0x80; ++c) {
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = filler;
      text.insert(at, 1, static_cast<char>(c));
      text.insert(text.size() - at, "\x1f!0.");
      std::string out;
      tolvo::json::appendString(out, text);
      // nlohmann writes the same escapes, except that it leaves "/" as is.
      std::string expected = json(text).dump();
      expected = std::regex_replace(expected, std::regex("/"), "\\/");
      ASSERT_EQ(out, expected) << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
  EXPECT_EQ(str(json{{"a/b", "c"}}), R"({"a\/b":"c"})");
}

TEST(JsonWriter, Doubles) {
  EXPECT_EQ(str(json{{"d", 4.0}}), R"({"d":4})");
  EXPECT_EQ(str(json{{"d", 0.5}}), R"({"d":0.5})");
  EXPECT_EQ(str(json{{"d", -2.25}}), R"({"d":-2.25})");
  EXPECT_EQ(str(json{{"d", 0.1}}), R"({"d":0.1})");
  EXPECT_EQ(str(json{{"d", static_cast<double>(0.9f)}}), R"({"d":0.8999999761581421})");
  EXPECT_EQ(str(json{{"d", 1e21}}), R"({"d":1e+21})");
  // Every formatted double reads back to the same value.
  for (double d : {1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -0.0}) {
    const auto text = tolvo::json::formatDouble(d);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::strtod(text->c_str(), nullptr), d) << *text;
    EXPECT_EQ(json::parse(*text).get<double>(), d) << *text;
  }
}

TEST(JsonWriter, NonFiniteNumberFailsTheWholeValue) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(write(json{{"a", 1}, {"deep", json::array({json{{"x", d}}})}}));
    EXPECT_FALSE(tolvo::json::formatDouble(d));
  }
}

TEST(JsonWriter, SortedAndInsertionOrder) {
  json sorted;
  sorted["zeta"] = 1;
  sorted["alpha"] = 2;
  sorted["Beta"] = 3;
  EXPECT_EQ(str(sorted), R"({"Beta":3,"alpha":2,"zeta":1})");
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  EXPECT_EQ(write(ordered).value(), R"({"zeta":1,"alpha":2})");
}

TEST(JsonWriter, OutputAlwaysParsesBack) {
  const std::string nasty = std::string("\x80\xff/\\\"\n\x01 ok \xF0\x9F\x98", 14);
  const auto text = write(json{{"k", nasty}});
  ASSERT_TRUE(text);
  const json back = json::parse(*text);
  EXPECT_EQ(back["k"].get<std::string>().substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
