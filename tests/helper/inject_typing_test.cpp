// The typing commands on the scripted injector: chunks, exact event
// sequences with their flags and pauses, the named keys, the press hold,
// the "v" key search and paste, and the failures with their order.

#include "helper/inject/typing.h"
#include "tests/helper/fakes/fake_injector.h"
#include "tests/helper/fakes/fake_keyboard.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvo::helper;
using fake::FakeInjector;
using fake::FakeLayout;
using fake::FakeTrust;
using Log = std::vector<std::string>;

const CommandFailure kUntrusted{"Accessibility permission is off",
                                "System Settings > Privacy & Security > Accessibility"};

std::u16string repeat(const std::u16string& s, int n) {
  std::u16string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ChunkCase {
  const char* name;
  std::u16string text;
  std::vector<size_t> sizes;
};

TEST(TypingChunks, CutsEveryEightUnitsAndKeepsSurrogatePairsWhole) {
  const std::u16string emoji = u"\U0001F600";  // two units
  const std::vector<ChunkCase> cases = {
      {"empty", u"", {}},
      {"one unit", u"a", {1}},
      {"eight", u"abcdefgh", {8}},
      {"nine", u"abcdefghi", {8, 1}},
      {"seventeen", repeat(u"a", 17), {8, 8, 1}},
      {"pair across the boundary", u"abcdefg" + emoji + u"h", {7, 3}},
      {"pair ends the chunk", u"abcdef" + emoji + u"h", {8, 1}},
      {"only pairs", repeat(emoji, 5), {8, 2}},
      {"pair after a short chunk", u"abcdefg" + emoji, {7, 2}},
      // A lone lead surrogate before a non-trail unit is no pair to keep.
      {"lone lead", u"abcdefg\xD83D" u"xyz", {8, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = typingChunks(c.text);
    std::vector<size_t> sizes;
    std::u16string joined;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(TypeText, PostsOnePairPerChunkWithItsTextAndPausesAfterEach) {
  FakeInjector injector;
  FakeTrust trust(true);
  // 17 units: 16 ASCII letters and one accented letter (one unit).
  const auto result = typeText("abcdefghijklmnop\xc3\xa9", trust, injector, injector.pause());
  EXPECT_EQ(result, CommandResult(Answer{{"ok", true}}));
  EXPECT_EQ(injector.log, (Log{"down 0 - text=8", "up 0 - text=8", "pause 4000",
                               "down 0 - text=8", "up 0 - text=8", "pause 4000",
                               "down 0 - text=1", "up 0 - text=1", "pause 4000"}));
  ASSERT_EQ(injector.posts.size(), 6u);
  EXPECT_EQ(injector.posts[0].text, u"abcdefgh");
  EXPECT_EQ(injector.posts[1].text, u"abcdefgh");
  EXPECT_EQ(injector.posts[5].text, u"\u00e9");
  for (const auto& p : injector.posts) EXPECT_FALSE(p.flags.has_value());
}

TEST(TypeText, EmptyTextPostsNothingAndAnswers) {
  FakeInjector injector;
  FakeTrust trust(true);
  EXPECT_EQ(typeText("", trust, injector, injector.pause()), CommandResult(Answer{{"ok", true}}));
  EXPECT_TRUE(injector.log.empty());
}

TEST(TypeText, IllFormedUtf8TypesReplacementCharacters) {
  FakeInjector injector;
  FakeTrust trust(true);
  typeText("a\xff" "b", trust, injector, injector.pause());
  ASSERT_FALSE(injector.posts.empty());
  EXPECT_EQ(injector.posts[0].text, u"a\uFFFDb");
}

TEST(TypeText, AKeyDownThatCannotBeMadeSkipsItsChunkOnly) {
  FakeInjector injector;
  injector.unmakeable = {0};
  FakeTrust trust(true);
  EXPECT_EQ(typeText("abcdefghij", trust, injector, injector.pause()),
            CommandResult(Answer{{"ok", true}}));
  EXPECT_EQ(injector.log, (Log{"pause 4000", "pause 4000"}));
}

TEST(TypeText, AnswersOkOnlyWhenTheInjectorSaysTheWholeTextArrived) {
  // "a\u00e9\U0001F600b": 4 characters in 5 units, the emoji's two in
  // the middle.
  const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80" "b";
  struct Case {
    const char* name;
    TextOutcome outcome;
    CommandResult expected;
  };
  const std::vector<Case> cases = {
      {"arrived", {TextFault::none, 0}, Answer{{"ok", true}}},
      {"nothing taken", {TextFault::notTaken, 0},
       CommandFailure{kTextNotTaken, "typed 0 of 4 characters"}},
      {"two taken", {TextFault::notTaken, 2},
       CommandFailure{kTextNotTaken, "typed 2 of 4 characters"}},
      // A count ending inside the emoji leaves the emoji out.
      {"half an emoji", {TextFault::notTaken, 3},
       CommandFailure{kTextNotTaken, "typed 2 of 4 characters"}},
      {"all taken but failed late", {TextFault::notTaken, 5},
       CommandFailure{kTextNotTaken, "typed 4 of 4 characters"}},
      {"a count past the end", {TextFault::notTaken, 99},
       CommandFailure{kTextNotTaken, "typed 4 of 4 characters"}},
      {"busy", {TextFault::keyboardBusy, 0},
       CommandFailure{kKeyboardBusy, "typed 0 of 4 characters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInjector injector;
    FakeTrust trust(true);
    injector.outcome = c.outcome;
    EXPECT_EQ(typeText(text, trust, injector, injector.pause()), c.expected);
    EXPECT_EQ(injector.begunTexts, (std::vector<std::u16string>{u"a\u00e9\U0001F600b"}));
    EXPECT_EQ(injector.endTextCalls, 1);
  }
}

TEST(TypeText, PostsNoMoreOnceTheInjectorStoppedTheText) {
  FakeInjector injector;
  FakeTrust trust(true);
  injector.stopAfterTextPosts = 2;  // the first chunk's down and up
  injector.outcome = {TextFault::notTaken, 8};
  const auto result = typeText(std::string(20, 'x'), trust, injector, injector.pause());
  EXPECT_EQ(result, CommandResult(CommandFailure{kTextNotTaken, "typed 8 of 20 characters"}));
  EXPECT_EQ(injector.log, (Log{"down 0 - text=8", "up 0 - text=8", "pause 4000"}));
  EXPECT_EQ(injector.endTextCalls, 1);
}

TEST(TypeText, FailsWithoutTrustBeforeTheSourceAndWithoutASource) {
  FakeInjector injector;
  FakeTrust untrusted(false);
  EXPECT_EQ(typeText("abc", untrusted, injector, injector.pause()), CommandResult(kUntrusted));
  EXPECT_EQ(injector.openSourceCalls, 0);
  EXPECT_TRUE(injector.log.empty());

  FakeTrust trusted(true);
  injector.sourceAvailable = false;
  EXPECT_EQ(typeText("abc", trusted, injector, injector.pause()),
            CommandResult(CommandFailure{"No event source", std::nullopt}));
  EXPECT_TRUE(injector.log.empty());
}

struct PostKeyCase {
  const char* name;
  uint16_t code;
  uint64_t flags;
  Log log;
};

TEST(PostKey, HoldsTheModifiersAroundTheKeyInOrderWithRunningFlags) {
  const std::vector<PostKeyCase> cases = {
      {"no modifiers", 36, 0, {"down 36 0x0", "pause 8000", "up 36 0x0"}},
      {"Command and Shift",
       9,
       kFlagMaskCommand | kFlagMaskShift,
       {"down 55 0x100000", "pause 4000", "down 56 0x120000", "pause 4000", "down 9 0x120000",
        "pause 8000", "up 9 0x120000", "pause 4000", "up 56 0x100000", "pause 4000",
        "up 55 0x0"}},
      {"all four, given in any bit order",
       1,
       kFlagMaskShift | kFlagMaskAlternate | kFlagMaskControl | kFlagMaskCommand,
       {"down 55 0x100000", "pause 4000", "down 59 0x140000", "pause 4000", "down 58 0x1c0000",
        "pause 4000", "down 56 0x1e0000", "pause 4000", "down 1 0x1e0000", "pause 8000",
        "up 1 0x1e0000", "pause 4000", "up 56 0x1c0000", "pause 4000", "up 58 0x140000",
        "pause 4000", "up 59 0x100000", "pause 4000", "up 55 0x0"}},
      {"Caps Lock and device bits press nothing but ride on the main key",
       9,
       kFlagMaskControl | kFlagMaskAlphaShift | 0x1,
       {"down 59 0x40000", "pause 4000", "down 9 0x50001", "pause 8000", "up 9 0x50001",
        "pause 4000", "up 59 0x0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInjector injector;
    postKey(injector, c.code, c.flags, injector.pause());
    EXPECT_EQ(injector.log, c.log);
  }
}

TEST(PostKey, PausesEvenWhenAModifierEventCannotBeMade) {
  FakeInjector injector;
  injector.unmakeable = {55};
  postKey(injector, 9, kFlagMaskCommand, injector.pause());
  EXPECT_EQ(injector.log, (Log{"pause 4000", "down 9 0x100000", "pause 8000", "up 9 0x100000",
                               "pause 4000"}));
}

TEST(PostKey, PostsNothingWithoutASource) {
  FakeInjector injector;
  injector.sourceAvailable = false;
  postKey(injector, 9, kFlagMaskCommand, injector.pause());
  EXPECT_TRUE(injector.log.empty());
}

TEST(SendKey, NamedKeysInAnyCase) {
  struct Case {
    const char* given;
    const char* key;
    int code;
  };
  const std::vector<Case> cases = {{"enter", "enter", 36}, {"Enter", "enter", 36},
                                   {"ENTER", "enter", 36}, {"return", "return", 36},
                                   {"Tab", "tab", 48},     {"escape", "escape", 53},
                                   {"ESC", "esc", 53}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    FakeInjector injector;
    FakeTrust trust(true);
    EXPECT_EQ(sendKey(c.given, trust, injector, injector.pause()),
              CommandResult(Answer{{"ok", true}, {"key", c.key}, {"code", c.code}}));
    const std::string code = std::to_string(c.code);
    EXPECT_EQ(injector.log, (Log{"down " + code + " 0x0", "pause 8000", "up " + code + " 0x0"}));
  }
}

TEST(SendKey, UnknownNameFailsBeforeTheTrustTest) {
  for (const std::string name : {"space", "SPACE", "", "enter ", "\xc3\x89nter"}) {
    SCOPED_TRACE(name);
    FakeInjector injector;
    FakeTrust untrusted(false);
    EXPECT_EQ(sendKey(name, untrusted, injector, injector.pause()),
              CommandResult(CommandFailure{"unknown key " + name, "use enter, tab or escape"}));
    EXPECT_EQ(untrusted.calls, 0);
    EXPECT_TRUE(injector.log.empty());
  }
}

TEST(SendKey, KnownNameWithoutTrustOrWithoutASourceFailsAndPostsNothing) {
  FakeInjector injector;
  FakeTrust untrusted(false);
  EXPECT_EQ(sendKey("tab", untrusted, injector, injector.pause()), CommandResult(kUntrusted));
  EXPECT_EQ(injector.openSourceCalls, 0);
  FakeTrust trusted(true);
  injector.sourceAvailable = false;
  EXPECT_EQ(sendKey("tab", trusted, injector, injector.pause()),
            CommandResult(CommandFailure{"No event source", std::nullopt}));
  EXPECT_TRUE(injector.log.empty());
}

TEST(Press, HoldsTheKeyForTheTimeWithoutFlags) {
  FakeInjector injector;
  EXPECT_EQ(press(49, 100, injector, injector.pause()),
            CommandResult(Answer{{"ok", true}, {"code", 49}, {"ms", 100}}));
  EXPECT_EQ(injector.log, (Log{"down 49 -", "pause 100000", "up 49 -"}));
}

TEST(Press, ClampsHoldsAboveTheLongestPause) {
  struct Case {
    uint32_t asked, held;
  };
  for (const auto& c : {Case{4294967, 4294967}, Case{4294968, 4294967},
                        Case{UINT32_MAX, 4294967}, Case{0, 0}}) {
    SCOPED_TRACE(c.asked);
    FakeInjector injector;
    EXPECT_EQ(press(61, c.asked, injector, injector.pause()),
              CommandResult(Answer{{"ok", true}, {"code", 61}, {"ms", c.held}}));
    EXPECT_EQ(injector.log[1], "pause " + std::to_string(uint64_t{c.held} * 1000));
  }
}

TEST(Press, NeedsNoTrustButASource) {
  FakeInjector injector;
  injector.sourceAvailable = false;
  EXPECT_EQ(press(61, 600, injector, injector.pause()),
            CommandResult(CommandFailure{"No event source", std::nullopt}));
  EXPECT_TRUE(injector.log.empty());
}

TEST(KeyCodeFor, FindsTheLowestKeyTypingTheCharacterOnTheLayout) {
  struct Case {
    const char* name;
    std::map<uint16_t, std::string> keys;
    uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"ANSI", {{0, "a"}, {8, "c"}, {9, "v"}, {11, "b"}}, 9},
      {"v elsewhere (Dvorak)", {{9, "k"}, {47, "v"}}, 47},
      {"upper-case V matches", {{9, "x"}, {20, "V"}}, 20},
      {"two keys: the lowest", {{30, "v"}, {12, "v"}}, 12},
      {"no v (Cyrillic)", {{9, "\xd0\xbc"}, {0, "\xd1\x84"}}, 9},
      {"empty translations are skipped", {{3, ""}, {5, "v"}}, 5},
      {"codes above 127 are not searched", {{128, "v"}, {200, "v"}}, 9},
      {"more than the character", {{4, "vv"}, {6, "v"}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLayout layout;
    layout.keys = c.keys;
    EXPECT_EQ(keyCodeFor(layout, "v", 9), c.expected);
  }
}

TEST(KeyCodeFor, AsksTheLayoutAgainForEveryCodeAndFallsBackWithoutOne) {
  FakeLayout layout;
  layout.noLayout = true;
  EXPECT_EQ(keyCodeFor(layout, "v", 9), 9);
  EXPECT_EQ(layout.asked.size(), 128u);
  EXPECT_EQ(layout.asked.rbegin()->first, 127);
  // The wanted text is compared as given: upper-case "V" never matches.
  FakeLayout ansi;
  ansi.keys = {{9, "v"}};
  EXPECT_EQ(keyCodeFor(ansi, "V", 77), 77);
}

TEST(Paste, PressesControlWithTheLayoutsVKey) {
  FakeInjector injector;
  FakeTrust trust(true);
  FakeLayout layout;
  layout.keys = {{9, "k"}, {47, "v"}};
  EXPECT_EQ(paste(trust, injector, layout, injector.pause()), CommandResult(Answer{{"ok", true}}));
  EXPECT_EQ(injector.log, (Log{"down 59 0x40000", "pause 4000", "down 47 0x40000", "pause 8000",
                               "up 47 0x40000", "pause 4000", "up 59 0x0"}));
}

TEST(Paste, FailsWithoutTrustOrWithoutASource) {
  FakeLayout layout;
  FakeInjector injector;
  FakeTrust untrusted(false);
  EXPECT_EQ(paste(untrusted, injector, layout, injector.pause()), CommandResult(kUntrusted));
  EXPECT_TRUE(injector.log.empty());
  EXPECT_TRUE(layout.asked.empty());

  // No "ok" for a paste that cannot happen.
  FakeTrust trusted(true);
  injector.sourceAvailable = false;
  EXPECT_EQ(paste(trusted, injector, layout, injector.pause()),
            CommandResult(CommandFailure{"No event source", std::nullopt}));
  EXPECT_TRUE(injector.log.empty());
}

}  // namespace
