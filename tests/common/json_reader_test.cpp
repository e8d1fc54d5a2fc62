#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
