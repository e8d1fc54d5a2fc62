#include "helper/frame/dispatch.h"

#include <gtest/gtest.h>

namespace {

using tolvo::helper::Args;
using tolvo::helper::arg;

TEST(Arg, LooksUpTheFirstOccurrenceAnywhere) {
  const Args a = {"tolvo-helper", "speech", "--locale", "de-DE", "--locale", "fr-FR"};
  EXPECT_EQ(arg(a, "--locale"), "de-DE");
  EXPECT_EQ(arg(a, "--file"), std::nullopt);
  // The value is whatever follows, even another option name.
  const Args b = {"tolvo-helper", "speech", "--locale", "--file", "/tmp/a.wav"};
  EXPECT_EQ(arg(b, "--locale"), "--file");
  EXPECT_EQ(arg(b, "--file"), "/tmp/a.wav");
  // The name as the last element counts as absent, and later repetitions are never looked at.
  EXPECT_EQ(arg(Args{"tolvo-helper", "speech", "--file"}, "--file"), std::nullopt);
  EXPECT_EQ(arg(Args{"tolvo-helper", "speech", "--file", "a", "--file"}, "--file"), "a");
  // The scan starts at the program path and the command word.
  EXPECT_EQ(arg(Args{"--file", "x"}, "--file"), "x");
  EXPECT_EQ(arg(Args{"tolvo-helper", "--FILE", "x"}, "--file"), std::nullopt);
}

TEST(VocabularyList, TrimsSplitsAndDropsBlankParts) {
  using tolvo::helper::vocabularyList;
  using V = std::vector<std::string>;
  EXPECT_EQ(vocabularyList(""), V{});
  EXPECT_EQ(vocabularyList(" , ,, Tolvo ,\tpush to talk\t,Tolvo,,"),
            (V{"Tolvo", "push to talk", "Tolvo"}));
  // No-break space and ideographic space are space separators; line breaks are not trimmed.
  EXPECT_EQ(vocabularyList("\xC2\xA0" "a\xE3\x80\x80,\nb"), (V{"a", "\nb"}));
  EXPECT_EQ(vocabularyList("\"a,b\""), (V{"\"a", "b\""}));
}

struct NumberCase {
  const char* text;
  uint64_t max;
  std::optional<uint64_t> expected;
};

TEST(ParseUnsigned, StrictIntegerSyntax) {
  const NumberCase cases[] = {
      {"0", 65535, 0},        {"65535", 65535, 65535}, {"65536", 65535, std::nullopt},
      {"+12", 65535, 12},     {"-0", 65535, 0},        {"-1", 65535, std::nullopt},
      {"", 65535, std::nullopt}, {"+", 65535, std::nullopt}, {" 1", 65535, std::nullopt},
      {"1 ", 65535, std::nullopt}, {"0x10", 65535, std::nullopt}, {"1.5", 65535, std::nullopt},
      {"007", 65535, 7},      {"4294967295", UINT32_MAX, 4294967295u},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"99999999999999999999999", UINT32_MAX, std::nullopt},
      {"\xD9\xA1", 65535, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolvo::helper::parseUnsigned(c.text, c.max), c.expected) << '"' << c.text << '"';
  }
}

TEST(PressNumbers, DefaultsAndFallbacks) {
  using tolvo::helper::pressCode;
  using tolvo::helper::pressMilliseconds;
  const Args bare = {"h", "press"};
  EXPECT_EQ(pressCode(bare), 61);
  EXPECT_EQ(pressMilliseconds(bare), 600u);
  EXPECT_EQ(pressCode(Args{"h", "press", "abc"}), 61);
  EXPECT_EQ(pressCode(Args{"h", "press", "65536"}), 61);
  EXPECT_EQ(pressCode(Args{"h", "press", ""}), 61);
  const Args codeOnly = {"h", "press", "49", "soon"};
  EXPECT_EQ(pressCode(codeOnly), 49);
  EXPECT_EQ(pressMilliseconds(codeOnly), 600u);
  EXPECT_EQ(pressMilliseconds(Args{"h", "press", "49", "100"}), 100u);
  EXPECT_EQ(pressMilliseconds(Args{"h", "press", "49", "4294967295"}), 4294967295u);
}

TEST(TypedText, JoinsWithSingleSpaces) {
  using tolvo::helper::typedText;
  EXPECT_EQ(typedText(Args{"h", "type"}), "");
  EXPECT_EQ(typedText(Args{"h", "type", "hello", "world"}), "hello world");
  EXPECT_EQ(typedText(Args{"h", "type", "two  spaces"}), "two  spaces");
  EXPECT_EQ(typedText(Args{"h", "type", "", "x", ""}), " x ");
}

}  // namespace
