// The keymap the Wayland injector uploads: every planned key must type its
// character with the keymap text as a client compiles it, whatever the
// text, also once the spare keys have been handed out many times over.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/wayland_keymap.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

namespace {

using tolvo::helper::VirtualKeymap;

std::u32string codePoints(const std::string& utf8) {
  const auto u = icu::UnicodeString::fromUTF8(utf8);
  std::u32string out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

// What `keys` type, each pressed alone, with `keymap` compiled as a client
// compiles it (Return as a line feed).
std::string typed(const std::string& keymap, const std::vector<uint32_t>& keys) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* compiled = xkb_keymap_new_from_string(context, keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
  EXPECT_NE(compiled, nullptr);
  std::string out;
  if (compiled) {
    xkb_state* state = xkb_state_new(compiled);
    for (const uint32_t key : keys) {
      const uint32_t code = key + tolvo::helper::kEvdevToXkbOffset;
      EXPECT_LE(code, tolvo::helper::kHighestXkbKeycode);
      if (xkb_state_key_get_one_sym(state, code) == XKB_KEY_Return) {
        out += "\n";
        continue;
      }
      char utf8[64];
      xkb_state_key_get_utf8(state, code, utf8, sizeof utf8);
      out += utf8;
    }
    xkb_state_unref(state);
    xkb_keymap_unref(compiled);
  }
  xkb_context_unref(context);
  return out;
}

std::unique_ptr<VirtualKeymap> keymap() {
  auto k = VirtualKeymap::create();
  if (!k) throw std::runtime_error("no xkb data (package xkb-data)");
  return k;
}

TEST(WaylandKeymap, EveryTextIsTypedExactly) {
  const struct {
    const char* text;
    const char* expected;
    bool needsNewKeys;
  } cases[] = {
      // Shifted signs are no first-level US keys: they get keys of their own.
      {"plain ascii, 123 ~!@#$%^&*()_+[]{};':\",./<>?\\|`", nullptr, true},
      {"lower only", nullptr, false},
      {"\xc3\xa9\xc3\xa8 \xc3\x9f \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", nullptr, true},
      {"a\r\nb\rc\nd\te\x01\x7f" "f\xc2\x85", "a\nb\nc\nd\tef", false},
  };
  auto k = keymap();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bool changed = false;
    const auto keys = k->keysFor(codePoints(c.text), changed);
    ASSERT_TRUE(keys);
    EXPECT_EQ(changed, c.needsNewKeys);
    EXPECT_EQ(typed(k->text(), *keys), c.expected ? c.expected : c.text);
  }
}

TEST(WaylandKeymap, ALineFeedAfterACarriageReturnOfTheLastChunkIsNoSecondBreak) {
  auto k = keymap();
  bool changed = false;
  auto keys = *k->keysFor(U"one\r", changed);
  const auto more = *k->keysFor(U"\ntwo", changed);
  keys.insert(keys.end(), more.begin(), more.end());
  EXPECT_EQ(typed(k->text(), keys), "one\ntwo");
}

TEST(WaylandKeymap, SpareKeysAreReusedWhenTheyRunOut) {
  auto k = keymap();
  ASSERT_GT(k->spareKeys(), 100u);
  // Chunks of 8 distinct CJK characters, far more of them than spare keys:
  // each chunk must still type exactly with the keymap of its moment.
  for (char32_t base = 0x4E00; base < 0x4E00 + 3 * k->spareKeys(); base += 8) {
    std::u32string chunk;
    for (char32_t c = base; c < base + 8; ++c) chunk.push_back(c);
    bool changed = false;
    const auto found = k->keysFor(chunk, changed);
    ASSERT_TRUE(found);
    const auto& keys = *found;
    ASSERT_TRUE(changed);
    ASSERT_EQ(keys.size(), 8u);
    const icu::UnicodeString expected = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(chunk.data()), static_cast<int32_t>(chunk.size()));
    std::string utf8;
    expected.toUTF8String(utf8);
    ASSERT_EQ(typed(k->text(), keys), utf8) << "chunk at U+" << std::hex << static_cast<uint32_t>(base);
  }
}

// The UTF-8 form of code points.
std::string utf8Of(const std::u32string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(WaylandKeymap, ACharacterKeepsItsKeyWhileTheSameCallGivesKeysAway) {
  // Once every spare key has been given out, the next key the round robin
  // hands out is the one the first character got. A call that types that
  // character and then a new one must not move the new one onto its key.
  auto k = keymap();
  const size_t spares = k->spareKeys();
  bool changed = false;
  for (char32_t base = 0x4E00; base < 0x4E00 + spares; base += 8) {
    std::u32string chunk;
    for (char32_t c = base; c < std::min<char32_t>(base + 8, 0x4E00 + spares); ++c) chunk.push_back(c);
    ASSERT_TRUE(k->keysFor(chunk, changed));
  }
  for (const std::u32string& chunk :
       {std::u32string{0x4E00, 0x6188}, std::u32string{0x4E01, 0x4E01, 0x6189, 0x4E02, 0x618A, 0x4E01}}) {
    const auto keys = k->keysFor(chunk, changed);
    ASSERT_TRUE(keys);
    EXPECT_EQ(typed(k->text(), *keys), utf8Of(chunk));
  }
}

TEST(WaylandKeymap, LongTextsOfManyDistinctCharactersTypeExactlyChunkByChunk) {
  // A dictated Chinese text: a few hundred distinct characters, many
  // repeated, in the typing command's chunks of 8.
  auto k = keymap();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(0, 295);
  for (int chunkNumber = 0; chunkNumber < 400; ++chunkNumber) {
    std::u32string chunk;
    for (int i = 0; i < 8; ++i) chunk.push_back(0x4E00 + 3 * pick(random));
    bool changed = false;
    const auto keys = k->keysFor(chunk, changed);
    ASSERT_TRUE(keys);
    ASSERT_EQ(typed(k->text(), *keys), utf8Of(chunk)) << "chunk " << chunkNumber;
  }
}

TEST(WaylandKeymap, KeysReservedAheadTypeTheFollowingPiecesWithNoNewKeymap) {
  // One keymap for as much of the text as the spare keys hold: the pieces
  // it covers need no upload, and the first piece past it does.
  auto k = keymap();
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pick(0, 295);
  std::u32string text = U"Abc ";
  for (int i = 0; i < 1200; ++i) text.push_back(0x4E00 + 3 * pick(random));
  bool changed = false;
  const size_t covered = k->reserve(text, changed);
  EXPECT_TRUE(changed);
  ASSERT_GT(covered, 8u);
  ASSERT_LT(covered, text.size());
  for (size_t at = 0; at + 8 <= covered; at += 8) {
    const std::u32string piece = text.substr(at, 8);
    EXPECT_TRUE(k->hasKeysFor(piece));
    bool pieceChanged = false;
    const auto keys = k->keysFor(piece, pieceChanged);
    ASSERT_TRUE(keys);
    EXPECT_FALSE(pieceChanged) << "at " << at;
    ASSERT_EQ(typed(k->text(), *keys), utf8Of(piece)) << "at " << at;
  }
  EXPECT_FALSE(k->hasKeysFor(text.substr(covered, 1)));
}

TEST(WaylandKeymap, AStringNeedingMoreKeysThanThereAreIsRefusedWhole) {
  auto k = keymap();
  std::u32string text;
  for (char32_t c = 0x4E00; c <= 0x4E00 + k->spareKeys(); ++c) text.push_back(c);
  bool changed = false;
  EXPECT_FALSE(k->keysFor(text, changed));
  // The keymap still types what fits.
  text.pop_back();
  const auto keys = k->keysFor(text, changed);
  ASSERT_TRUE(keys);
  EXPECT_EQ(typed(k->text(), *keys), utf8Of(text));
}

TEST(WaylandKeymap, VirtualCodesPressTheirUsKeys) {
  auto k = keymap();
  EXPECT_EQ(k->textForVirtualCode(9), "v");
  EXPECT_EQ(k->textForVirtualCode(0), "a");
  EXPECT_EQ(k->keyForVirtualCode(36), 28u);
  EXPECT_EQ(k->keyForVirtualCode(63), std::nullopt);  // Fn has no key
  EXPECT_EQ(k->keyForVirtualCode(-1), std::nullopt);
  // The modifier masks are those of the standard modifier names.
  EXPECT_EQ(k->modifierMask(tolvo::helper::kFlagMaskControl | tolvo::helper::kFlagMaskShift), 0x5u);
  EXPECT_EQ(k->modifierMask(tolvo::helper::kFlagMaskCommand | tolvo::helper::kFlagMaskAlternate), 0x48u);
  EXPECT_EQ(k->modifierMaskOfKey(61), 0x8u);
  EXPECT_EQ(k->modifierMaskOfKey(0), 0u);
}

}  // namespace
