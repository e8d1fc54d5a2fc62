#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tolvo::json::read;

TEST(JsonReader, TopLevelMustBeObjectOrArray) {
  EXPECT_TRUE(read(R"({"a":1})"));
  EXPECT_TRUE(read(" [1, 2] \n"));
  for (const char* text : {"1", "\"s\"", "true", "null", "", "   ", "{", "{\"a\":}", "[1,]",
                           "{\"a\":1} x", "{'a':1}"}) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(JsonReader, NestingIsBounded) {
  const auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(read(nested(tolvo::json::kMaxNesting)));
  EXPECT_FALSE(read(nested(tolvo::json::kMaxNesting + 1)));
  EXPECT_FALSE(read(nested(200000)));
  std::string objects;
  for (size_t i = 0; i < tolvo::json::kMaxNesting; ++i) objects += "{\"a\":";
  EXPECT_FALSE(read("[" + objects + "1" + std::string(tolvo::json::kMaxNesting, '}') + "]"));
  EXPECT_TRUE(read(objects + "1" + std::string(tolvo::json::kMaxNesting, '}')));
}

TEST(JsonReader, RefusesZeroBytesAnywhere) {
  using namespace std::string_literals;
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0garbage"s, "[1]\0\0\0"s,
                                 "{\"a\":\"x\0y\"}"s, "\0{}"s}) {
    EXPECT_FALSE(read(text)) << text.size();
  }
  EXPECT_TRUE(read("{\"a\":\"x\\u0000y\"}"));
}

TEST(JsonReader, RefusesIllFormedUtf8InStrings) {
  EXPECT_FALSE(read("{\"a\":\"\xff\"}"));
  EXPECT_TRUE(read("{\"a\":\"\xC3\xA9\"}"));
}

// The fast reader and nlohmann's own parser give the same value, number
// kinds included (the writer prints 5, 5.0 and -5 from their kinds), also
// for the texts only one of them takes or where they could differ.
TEST(JsonReader, ReadsTheValuesNlohmannReads) {
  const std::string big(1 << 20, 'x');
  const std::vector<std::string> texts = {
      R"([0, -0, 5, -5, 18446744073709551615, -9223372036854775808, 1.0, 1e2, -0.0, 1E400])",
      R"([18446744073709551616, 123456789012345678901234567890])",
      R"({"a":1,"a":2,"b":{"a":[true,false,null]}})",
      R"(["\ud83d\ude00", "\u00e9\n\"/\\"])",
      R"(["\ud800"])",
      "{\"prompt\":\"" + big + "\"}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto got = read(text);
    const auto expected = nlohmann::json::parse(text, nullptr, false);
    if (expected.is_discarded()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), expected.dump());
    const auto kinds = [](const nlohmann::json& v) {
      std::string out;
      if (!v.is_array()) return out;
      for (const auto& e : v) out += std::to_string(static_cast<int>(e.type())) + ",";
      return out;
    };
    EXPECT_EQ(kinds(*got), kinds(expected));
  }
}

// The public JSON parsing test suite: every y_ case is accepted when its top
// level is an object or array, every n_ case is refused, and no i_ case crashes.
TEST(JsonReader, JsonTestSuite) {
  const std::filesystem::path cases =
      std::filesystem::path(TOLVO_SOURCE_DIR) / "tests/data/JSONTestSuite/test_parsing";
  ASSERT_TRUE(std::filesystem::exists(cases)) << "JSONTestSuite missing at " << cases;
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cases)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const auto parsed = read(text);
    ++seen;
    if (name.rfind("y_", 0) == 0) {
      const auto first = text.find_first_not_of(" \t\r\n");
      const bool container = first != std::string::npos && (text[first] == '{' || text[first] == '[');
      EXPECT_EQ(parsed.has_value(), container) << name;
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_FALSE(parsed.has_value()) << name;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
