// The session's layout for the uinput keyboard: where its name is read
// from, and the keys each character takes on it.

#include "helper/inject/uinput_layout.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

using tolvo::helper::DeviceLayout;
using tolvo::helper::KeyStroke;
using tolvo::helper::LayoutNames;
using tolvo::helper::sessionLayoutNames;

TEST(UinputLayout, NamesFromTheEnvironmentElseTheSystemFile) {
  char dir[] = "/tmp/tolvo-layout.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/keyboard";
  const struct {
    const char* label;
    std::map<std::string, std::string> env;
    std::string fileText;  // empty: no file
    LayoutNames names;
  } cases[] = {
      {"nothing", {}, "", {}},
      {"Debian's file",
       {},
       "# KEYBOARD CONFIGURATION FILE\nXKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\n"
       "XKBOPTIONS=\"ctrl:nocaps\"\nBACKSPACE=\"guess\"\n",
       {"evdev", "pc105", "de", "nodeadkeys", "ctrl:nocaps"}},
      {"two layouts, first kept", {}, "XKBLAYOUT=us,ru\nXKBVARIANT=,phonetic\n", {"evdev", "pc105", "us", "", ""}},
      {"single quotes, spaces", {}, "  XKBLAYOUT='fr'  \nXKBMODEL=''\n", {"evdev", "pc105", "fr", "", ""}},
      {"no layout in the file", {}, "XKBMODEL=pc104\n", {}},
      {"environment first",
       {{"XKB_DEFAULT_LAYOUT", "ru,us"}, {"XKB_DEFAULT_VARIANT", "phonetic,"}},
       "XKBLAYOUT=de\n",
       {"evdev", "pc105", "ru", "phonetic", ""}},
      {"empty variable ignored", {{"XKB_DEFAULT_LAYOUT", ""}}, "XKBLAYOUT=fr\n", {"evdev", "pc105", "fr", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(file.c_str());
    if (!c.fileText.empty()) std::ofstream(file) << c.fileText;
    const auto getenv = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(sessionLayoutNames(getenv, file), c.names);
  }
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(UinputLayout, TheDesktopsCurrentLayoutComesBeforeTheSystemFile) {
  const auto none = [](const char*) -> const char* { return nullptr; };
  const auto names = [&](std::optional<std::string> id, const char* xkbDefault = nullptr) {
    const auto getenv = [&](const char* name) -> const char* {
      return std::string_view(name) == "XKB_DEFAULT_LAYOUT" ? xkbDefault : nullptr;
    };
    return sessionLayoutNames(getenv, "/nonexistent", [&] { return id; });
  };
  EXPECT_EQ(names("de"), (LayoutNames{"evdev", "pc105", "de", "", ""}));
  EXPECT_EQ(names("de+nodeadkeys"), (LayoutNames{"evdev", "pc105", "de", "nodeadkeys", ""}));
  EXPECT_EQ(names(std::nullopt), LayoutNames{});
  // The compositor's answer comes before the variables it was started with.
  EXPECT_EQ(names("de", "fr"), (LayoutNames{"evdev", "pc105", "de", "", ""}));
  EXPECT_EQ(names(std::nullopt, "fr"), (LayoutNames{"evdev", "pc105", "fr", "", ""}));
  // Only a desktop that tells is asked.
  EXPECT_FALSE(tolvo::helper::desktopLayoutSource(none));
  const auto gnome = [](const char* name) -> const char* {
    return std::string_view(name) == "XDG_CURRENT_DESKTOP" ? "ubuntu:GNOME" : nullptr;
  };
  EXPECT_TRUE(tolvo::helper::desktopLayoutSource(gnome));
}

TEST(UinputLayout, GnomesMostRecentXkbSourceIsTheCurrentLayout) {
  // GSettings' in-memory backend: this process's settings alone.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
  const auto set = [&](const char* key, const char* text) {
    g_settings_set_value(settings, key, g_variant_new_parsed(text));
  };
  const struct {
    const char* mru;
    const char* sources;
    std::optional<std::string> current;
  } cases[] = {
      {"[('xkb', 'de+nodeadkeys'), ('xkb', 'us')]", "[('xkb', 'us'), ('xkb', 'de+nodeadkeys')]",
       "de+nodeadkeys"},
      // An input method's source is skipped.
      {"[('ibus', 'anthy'), ('xkb', 'fr')]", "[('xkb', 'fr'), ('ibus', 'anthy')]", "fr"},
      // Nothing used yet: the first configured source.
      {"@a(ss) []", "[('xkb', 'ru'), ('xkb', 'us')]", "ru"},
      {"@a(ss) []", "@a(ss) []", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mru);
    set("mru-sources", c.mru);
    set("sources", c.sources);
    EXPECT_EQ(tolvo::helper::gnomeInputSource(), c.current);
  }
  g_object_unref(settings);
}

TEST(UinputLayout, StrokesTakeTheFewestModifiersOnRealKeys) {
  // evdev codes
  constexpr uint32_t kShift = 42, kAltGr = 100, k1 = 2, k2 = 3, kQ = 16, kE = 18, kY = 21, kZ = 44,
                     kSlash = 53, kV = 47, kKp1 = 79, kEnter = 28, kTab = 15;
  const struct {
    const char* layout;
    char32_t c;
    std::optional<KeyStroke> stroke;
  } cases[] = {
      {"us", U'a', KeyStroke{30, {}}},
      {"us", U'A', KeyStroke{30, {kShift}}},
      // The main row's 1, not the keypad's.
      {"us", U'1', KeyStroke{k1, {}}},
      {"us", U'\n', KeyStroke{kEnter, {}}},
      {"us", U'\t', KeyStroke{kTab, {}}},
      {"us", U'\u00e9', std::nullopt},
      {"de", U'z', KeyStroke{kY, {}}},
      {"de", U'Y', KeyStroke{kZ, {kShift}}},
      {"de", U'@', KeyStroke{kQ, {kAltGr}}},
      {"de", U'\u20ac', KeyStroke{kE, {kAltGr}}},
      // Behind a dead key only.
      {"de", U'\u00e1', std::nullopt},
      {"fr", U'\u00e9', KeyStroke{k2, {}}},
      {"fr", U'2', KeyStroke{k2, {kShift}}},
      {"ru", U'\u043c', KeyStroke{kV, {}}},
      {"ru", U'.', KeyStroke{kSlash, {}}},
      {"ru", U'v', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(static_cast<uint32_t>(c.c)));
    const auto layout = DeviceLayout::create({"evdev", "pc105", c.layout, "", ""});
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->strokeFor(c.c), c.stroke);
  }
  EXPECT_EQ(DeviceLayout::create({"evdev", "pc105", "us", "", ""})->textForKey(kKp1), std::nullopt)
      << "the keypad types nothing with Num Lock off";
  EXPECT_EQ(DeviceLayout::create({"evdev", "pc105", "fr", "", ""})->textForKey(kQ), "a");
  EXPECT_EQ(DeviceLayout::create({"evdev", "pc105", "no-such-layout", "", ""}), nullptr);
}

}  // namespace
