// Key naming from the layout: fixed names, letters, digits, punctuation,
// fallbacks, and the cache that keeps the first name of each code.

#include "helper/hotkeys/key_naming.h"
#include "tests/helper/fakes/fake_keyboard.h"

#include <gtest/gtest.h>

namespace tolvo::helper {
namespace {

using fake::FakeLayout;

struct NamingCase {
  const char* what;
  int64_t code;
  std::optional<std::string> types;  // what the fake layout gives for the code
  std::string name;
};

class NamingTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NamingTest, NamesTheKey) {
  const NamingCase& c = GetParam();
  FakeLayout layout;
  if (c.types && c.code >= 0 && c.code <= UINT16_MAX) {
    layout.keys[static_cast<uint16_t>(c.code)] = *c.types;
  }
  KeyNaming naming(layout);
  EXPECT_EQ(naming.canonicalName(c.code), c.name) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamingTest,
    ::testing::Values(
        NamingCase{"fixed name wins over the layout", 61, "x", "AltRight"},
        NamingCase{"fixed Enter", 36, "\r", "Enter"},
        NamingCase{"fixed keypad key", 82, "0", "Numpad0"},
        NamingCase{"lower-case letter is upper-cased", 0, "a", "A"},
        NamingCase{"upper-case letter stays", 0, "Q", "Q"},
        NamingCase{"non-ASCII letter", 41, "\u00f6", "\u00d6"},
        NamingCase{"full case mapping may lengthen", 27, "\u00df", "SS"},
        NamingCase{"caseless letter is itself", 0, "\u05d0", "\u05d0"},
        NamingCase{"letter with combining mark is one character", 0, "e\u0301", "E\u0301"},
        NamingCase{"digit is itself", 26, "7", "7"},
        NamingCase{"non-ASCII decimal digit", 18, "\u0663", "\u0663"},
        NamingCase{"comma", 43, ",", "Comma"},
        NamingCase{"backslash", 42, "\\", "Backslash"},
        NamingCase{"section sign", 10, "\u00a7", "IntlBackslash"},
        NamingCase{"grave accent", 50, "`", "Backquote"},
        NamingCase{"other symbol falls back", 10, "<", "Key10"},
        NamingCase{"superscript two is no decimal digit", 18, "\u00b2", "Key18"},
        NamingCase{"dead key types nothing", 33, std::nullopt, "Key33"},
        NamingCase{"empty translation", 33, "", "Key33"},
        NamingCase{"two characters fall back", 12, "ab", "Key12"},
        NamingCase{"two letters look like one grapheme only if they are", 12, "\u00e4\u00f6",
                   "Key12"},
        NamingCase{"code with no key at all", 300, std::nullopt, "Key300"},
        NamingCase{"code beyond 16 bits is not translated", 70000, "a", "Key70000"},
        NamingCase{"negative code", -1, "a", "Key-1"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Naming, NoLayoutFallsBackAndTheFallbackStaysCached) {
  FakeLayout layout;
  layout.noLayout = true;
  layout.keys[0] = "a";
  KeyNaming naming(layout);
  EXPECT_EQ(naming.canonicalName(0), "Key0");
  layout.noLayout = false;
  EXPECT_EQ(naming.canonicalName(0), "Key0");
  EXPECT_EQ(layout.asked[0], 1);
}

TEST(Naming, FirstNameSurvivesALayoutChangeAndTheLayoutIsReadOncePerCode) {
  FakeLayout layout;
  layout.keys[16] = "y";
  KeyNaming naming(layout);
  EXPECT_EQ(naming.canonicalName(16), "Y");
  layout.keys[16] = "z";  // the user switched to a German layout
  EXPECT_EQ(naming.canonicalName(16), "Y");
  EXPECT_EQ(layout.asked[16], 1);
  // A code first named after the change gets the new layout's name.
  layout.keys[6] = "y";
  EXPECT_EQ(naming.canonicalName(6), "Y");
}

TEST(Naming, FixedNamesNeverConsultTheLayout) {
  FakeLayout layout;
  KeyNaming naming(layout);
  for (const auto& [code, name] : specialNames()) EXPECT_EQ(naming.canonicalName(code), name);
  EXPECT_TRUE(layout.asked.empty());
  EXPECT_EQ(specialNames().size(), 62u);
}

TEST(Naming, ModifierTablesAgree) {
  std::set<int64_t> withBits;
  for (const auto& [code, bit] : deviceBits()) withBits.insert(code);
  EXPECT_EQ(withBits, modifierCodes());
}

}  // namespace
}  // namespace tolvo::helper
