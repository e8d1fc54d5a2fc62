// The compositor's current layout for the uinput keyboard: sway's IPC, KDE's
// keyboard service on the session bus, and the names xkb's registry gives
// the layouts the compositors describe.

#include "helper/inject/uinput_layout.h"
#include "helper/inject/wayland_virtual_keyboard.h"
#include "helper/inject/xkb_handles.h"
#include "tests/helper/tools/private_bus.h"
#include "tests/support/sway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

using tolvo::helper::LayoutNames;
using tolvo::helper::xkbLayoutForDescription;

TEST(DesktopLayout, DescriptionsNameTheirLayoutAndVariant) {
  const struct {
    const char* description;
    const char* layout;  // the layout to search within, or ""
    std::optional<std::string> name;
  } cases[] = {
      {"English (US)", "", "us"},
      {"German", "", "de"},
      {"German (no dead keys)", "", "de+nodeadkeys"},
      {"English (Dvorak)", "", "us+dvorak"},
      {"Russian (phonetic)", "", "ru+phonetic"},
      {"French (AZERTY)", "fr", "fr+azerty"},
      // Descriptions with entities in the registry's XML.
      {"Czech (with <\\|> key)", "", "cz+bksl"},
      // Restricted to a layout that does not have it.
      {"German (no dead keys)", "fr", std::nullopt},
      {"Klingon (pIqaD)", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(xkbLayoutForDescription(c.description, c.layout), c.name);
  }
  EXPECT_EQ(xkbLayoutForDescription("German", "", "/nonexistent/evdev.xml"), std::nullopt);
}

TEST(DesktopLayout, SwaysAnswerNamesTheActiveLayoutOfTheUsersKeyboard) {
  using nlohmann::json;
  const auto keyboard = [](const char* name, json extra) {
    json k = {{"identifier", "1:1:x"}, {"name", name}, {"type", "keyboard"}};
    k.update(extra);
    return k;
  };
  const json pointer = {{"name", "mouse"}, {"type", "pointer"}};
  const struct {
    const char* label;
    json inputs;
    std::optional<std::string> description;
  } cases[] = {
      {"active name", json::array({pointer, keyboard("AT keyboard", {{"xkb_active_layout_name", "German"}})}),
       "German"},
      {"index into the names",
       json::array({keyboard("AT keyboard", {{"xkb_layout_names", {"English (US)", "Russian"}},
                                             {"xkb_active_layout_index", 1}})}),
       "Russian"},
      {"the helper's own devices are skipped",
       json::array({keyboard("tolvo-helper keyboard", {{"xkb_active_layout_name", "English (US)"}}),
                    keyboard("tolvo-helper clone of AT keyboard", {{"xkb_active_layout_name", "English (US)"}}),
                    keyboard("AT keyboard", {{"xkb_active_layout_name", "French"}})}),
       "French"},
      {"index out of range",
       json::array({keyboard("AT keyboard", {{"xkb_layout_names", {"German"}}, {"xkb_active_layout_index", 3}})}),
       std::nullopt},
      {"a keyboard without layouts, then one with",
       json::array({keyboard("power button", json::object()), keyboard("AT keyboard", {{"xkb_active_layout_name", "Greek"}})}),
       "Greek"},
      {"no keyboard", json::array({pointer}), std::nullopt},
      {"not a list", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tolvo::helper::swayActiveLayoutDescription(c.inputs), c.description);
  }
}

// The text of the keymap xkb builds for `layout` and `variant`.
std::string keymapText(const char* layout, const char* variant) {
  tolvo::helper::XkbContextPtr context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  const xkb_rule_names names{"evdev", "pc105", layout, variant, ""};
  tolvo::helper::XkbKeymapPtr keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) throw std::runtime_error("no keymap");
  char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string out(text);
  std::free(text);
  return out;
}

TEST(DesktopLayout, OnSwayTheLayoutOfItsKeyboardComesFirst) {
  tolvo::test::HeadlessSway sway;
  sway.enterSession();
  // The compositor's only keyboard, on German without dead keys.
  auto opened = tolvo::helper::VirtualKeyboard::open();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<tolvo::helper::VirtualKeyboard>>(opened))
      << std::get<std::string>(opened);
  auto& keyboard = std::get<std::unique_ptr<tolvo::helper::VirtualKeyboard>>(opened);
  ASSERT_TRUE(keyboard->uploadKeymap(keymapText("de", "nodeadkeys")));
  ASSERT_TRUE(keyboard->sync());

  EXPECT_EQ(tolvo::helper::swayLayout(), "de+nodeadkeys") << sway.command("-t get_inputs");
  // The variables a user set for the compositor's start come after what it
  // says now.
  const std::map<std::string, std::string> env{{"SWAYSOCK", sway.swaySock()},
                                               {"XKB_DEFAULT_LAYOUT", "fr"}};
  const auto getenv = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(tolvo::helper::sessionLayoutNames(getenv, "/nonexistent",
                                              tolvo::helper::desktopLayoutSource(getenv)),
            (LayoutNames{"evdev", "pc105", "de", "nodeadkeys", ""}));
  // A sway that is gone: the variables again.
  const std::map<std::string, std::string> gone{{"SWAYSOCK", "/nonexistent/sway.sock"},
                                                {"XKB_DEFAULT_LAYOUT", "fr"}};
  const auto getenvGone = [&](const char* name) -> const char* {
    const auto it = gone.find(name);
    return it == gone.end() ? nullptr : it->second.c_str();
  };
  unsetenv("SWAYSOCK");
  EXPECT_EQ(tolvo::helper::sessionLayoutNames(getenvGone, "/nonexistent",
                                              tolvo::helper::desktopLayoutSource(getenvGone)),
            (LayoutNames{"evdev", "pc105", "fr", "", ""}));
}

TEST(DesktopLayout, OnKdeTheKeyboardServiceNamesTheCurrentLayout) {
  tolvo::test::PrivateBus bus;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // No service yet: no answer, and no wait beyond the call's bound.
  EXPECT_EQ(tolvo::helper::kdeLayout(), std::nullopt);

  tolvo::test::FakeBusService kde(
      bus, {"kde", "1", "us|us|English (US)", "de|de|German (no dead keys)", "ru|ру|Russian"});
  EXPECT_EQ(tolvo::helper::kdeLayout(), "de+nodeadkeys");
  kde.command("layout 2");
  EXPECT_EQ(tolvo::helper::kdeLayout(), "ru");
  kde.command("layout 0");
  EXPECT_EQ(tolvo::helper::kdeLayout(), "us");
  // An index past the list names nothing.
  kde.command("layout 7");
  EXPECT_EQ(tolvo::helper::kdeLayout(), std::nullopt);
  kde.command("layout 1");

  const auto kdeDesktop = [](const char* name) -> const char* {
    if (std::string_view(name) == "XDG_CURRENT_DESKTOP") return "KDE";
    if (std::string_view(name) == "XKB_DEFAULT_LAYOUT") return "fr";
    return nullptr;
  };
  EXPECT_EQ(tolvo::helper::sessionLayoutNames(kdeDesktop, "/nonexistent",
                                              tolvo::helper::desktopLayoutSource(kdeDesktop)),
            (LayoutNames{"evdev", "pc105", "de", "nodeadkeys", ""}));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
