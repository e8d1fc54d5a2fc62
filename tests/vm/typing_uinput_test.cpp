// Typing, keys, press and paste through the kernel's uinput device, run
// inside the test virtual machine (tests/vm/run): the built tolvo-helper
// makes its keyboard, and the test reads that device back through evdev,
// as a compositor would, and compares the exact key positions and
// modifiers with those the session's layout has for each character.

#include "tests/support/process.h"
#include "tests/vm/input_devices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using tolvo::test::binary;
using tolvo::test::describe;
using tolvo::test::DeviceReader;
using tolvo::test::KeyRecord;
using tolvo::test::RunResult;

constexpr const char* kDeviceName = "tolvo-helper keyboard";
// The helper waits this long before its first key so that the reader here
// has opened the new device (a compositor needs the same).
constexpr const char* kSettleMs = "1500";

struct Typed {
  RunResult result;
  std::vector<KeyRecord> keys;
  bool removed = false;
};

// Runs tolvo-helper with `args` on the kernel's devices and `layout`, and
// reads every key event of its keyboard until the device goes away.
Typed runHelper(const std::vector<std::string>& args, const std::string& layout,
                const std::string& variant = "") {
  auto reading = std::async(std::launch::async, [] {
    Typed t;
    const auto node = tolvo::test::waitForDevice(kDeviceName, std::chrono::seconds(30));
    if (!node) return t;
    DeviceReader reader(*node);
    t.keys = reader.readUntilRemoved(std::chrono::seconds(60), t.removed);
    return t;
  });
  std::vector<std::string> argv{binary("tolvo-helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = tolvo::test::run(argv, "",
                                      {{"TOLVO_INPUT", "evdev"},
                                       {"XKB_DEFAULT_LAYOUT", layout},
                                       {"XKB_DEFAULT_VARIANT", variant},
                                       {"TOLVO_UINPUT_SETTLE_MS", kSettleMs},
                                       {"WAYLAND_DISPLAY", std::nullopt},
                                       {"DISPLAY", std::nullopt}},
                                      std::chrono::seconds(60));
  Typed typed = reading.get();
  typed.result = std::move(result);
  return typed;
}

// The text that `keys` type on `layout`, replayed through an xkb state of
// that layout as a compositor does.
std::string replay(const std::vector<KeyRecord>& keys, const std::string& layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  EXPECT_NE(keymap, nullptr) << layout;
  std::string text;
  if (keymap) {
    xkb_state* state = xkb_state_new(keymap);
    for (const auto& k : keys) {
      const xkb_keycode_t kc = k.code + 8;
      if (k.value == 1) {
        char utf8[16];
        const int n = xkb_state_key_get_utf8(state, kc, utf8, sizeof utf8);
        if (n > 0) text.append(utf8, static_cast<size_t>(n));
      }
      xkb_state_update_key(state, kc, k.value ? XKB_KEY_DOWN : XKB_KEY_UP);
    }
    xkb_state_unref(state);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(ctx);
  // Return types a carriage return.
  for (auto& c : text) {
    if (c == '\r') c = '\n';
  }
  return text;
}

nlohmann::json answerOf(const RunResult& r) {
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(TypingUinput, CharactersAreTheLayoutsOwnKeys) {
  const struct {
    const char* layout;
    std::string text;
    std::string keys;
  } cases[] = {
      {"us", "Hi!\n",
       "+KEY_LEFTSHIFT +KEY_H -KEY_H -KEY_LEFTSHIFT +KEY_I -KEY_I "
       "+KEY_LEFTSHIFT +KEY_1 -KEY_1 -KEY_LEFTSHIFT +KEY_ENTER -KEY_ENTER"},
      // German: Z and Y swapped, umlauts on their own keys, @ on AltGr-Q.
      {"de", "zY@\xc3\xa4\xc3\x9f",
       "+KEY_Y -KEY_Y +KEY_LEFTSHIFT +KEY_Z -KEY_Z -KEY_LEFTSHIFT "
       "+KEY_RIGHTALT +KEY_Q -KEY_Q -KEY_RIGHTALT +KEY_APOSTROPHE -KEY_APOSTROPHE "
       "+KEY_MINUS -KEY_MINUS"},
      // French: A on the Q key, digits shifted, é on the 2 key, € on AltGr-E.
      {"fr", "a1\xc3\xa9\xe2\x82\xac",
       "+KEY_Q -KEY_Q +KEY_LEFTSHIFT +KEY_1 -KEY_1 -KEY_LEFTSHIFT +KEY_2 -KEY_2 "
       "+KEY_RIGHTALT +KEY_E -KEY_E -KEY_RIGHTALT"},
      // Russian: Cyrillic on the Latin keys, the full stop on the slash key.
      {"ru", "\xd0\x9c\xd0\xb8\xd1\x80.",
       "+KEY_LEFTSHIFT +KEY_V -KEY_V -KEY_LEFTSHIFT +KEY_B -KEY_B +KEY_H -KEY_H "
       "+KEY_SLASH -KEY_SLASH"},
      // CR LF is one line break; a tab is the Tab key.
      {"us", "a\r\n\tb", "+KEY_A -KEY_A +KEY_ENTER -KEY_ENTER +KEY_TAB -KEY_TAB +KEY_B -KEY_B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.text);
    const Typed t = runHelper({"type", c.text}, c.layout);
    EXPECT_EQ(t.result.status, 0) << t.result.err;
    EXPECT_EQ(t.result.out, "{\"ok\":true}\n");
    EXPECT_EQ(describe(t.keys), c.keys);
    EXPECT_TRUE(t.removed) << "the device stayed after the helper ended";
  }
}

TEST(TypingUinput, LongTextsArriveExactlyOnEachLayout) {
  const struct {
    const char* layout;
    std::string text;
  } cases[] = {
      {"us",
       "The quick brown fox jumps over the lazy dog. 0123456789 ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
      {"de",
       "Gr\xc3\xb6\xc3\x9f" "e \xc3\xbc" "ber \xc3\x84pfel: \xc2\xa7$%&/()=?{[]}\\@\xe2\x82\xac "
       "Zw\xc3\xb6lf Boxk\xc3\xa4mpfer jagen Viktor quer \xc3\xbc" "ber den gro\xc3\x9f" "en Sylter Deich."},
      {"fr", "\xc3\xa0 \xc3\xa7" "a \xc3\xa9t\xc3\xa9 \xc3\xa8re o\xc3\xb9 \xe2\x82\xac 1234 ;:!,?. AZERTY"},
      {"ru",
       "\xd0\xa1\xd1\x8a\xd0\xb5\xd1\x88\xd1\x8c \xd0\xb6\xd0\xb5 \xd0\xb5\xd1\x89\xd1\x91 "
       "\xd1\x8d\xd1\x82\xd0\xb8\xd1\x85 \xd0\xbc\xd1\x8f\xd0\xb3\xd0\xba\xd0\xb8\xd1\x85 "
       "\xd1\x84\xd1\x80\xd0\xb0\xd0\xbd\xd1\x86\xd1\x83\xd0\xb7\xd1\x81\xd0\xba\xd0\xb8\xd1\x85 "
       "\xd0\xb1\xd1\x83\xd0\xbb\xd0\xbe\xd0\xba, \xd0\xb4\xd0\xb0 \xd0\xb2\xd1\x8b\xd0\xbf\xd0\xb5\xd0\xb9 "
       "\xd1\x87\xd0\xb0\xd1\x8e. \xd0\x81\xd0\xb6 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const Typed t = runHelper({"type", c.text}, c.layout);
    EXPECT_EQ(t.result.status, 0) << t.result.err;
    EXPECT_EQ(t.result.out, "{\"ok\":true}\n");
    EXPECT_EQ(replay(t.keys, c.layout), c.text);
    // Every key pressed is released again, in pairs.
    int down = 0;
    for (const auto& k : t.keys) down += k.value == 1 ? 1 : k.value == 0 ? -1 : 0;
    EXPECT_EQ(down, 0) << describe(t.keys);
  }
}

TEST(TypingUinput, ALongTextArrivesExactlyWhileEveryCoreIsBusy) {
  // The reader here runs at normal priority beside a busy loop on each of
  // the machine's cores, as a compositor on a loaded desktop does: a
  // helper that writes faster than such a reader takes the events loses
  // reports to the kernel's buffer for the reader.
  std::string text;
  while (text.size() < 1000) text += "The quick brown fox jumps over the lazy dog; 0123456789! ";
  std::vector<std::unique_ptr<tolvo::test::Child>> busy;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    busy.push_back(std::make_unique<tolvo::test::Child>(
        std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
  }
  const Typed t = runHelper({"type", text}, "us");
  busy.clear();
  EXPECT_EQ(t.result.out, "{\"ok\":true}\n") << t.result.err;
  EXPECT_EQ(replay(t.keys, "us"), text);
}

TEST(TypingUinput, ACharacterOffTheLayoutStopsTheTextAndFails) {
  const struct {
    const char* layout;
    std::string text;
    std::string typed;  // what arrives: the text before that character
    std::string hint;
  } cases[] = {
      {"us", "ab\xc3\xa9" "cd", "ab", "typed 2 of 5 characters"},
      // Latin letters are not on the Russian layout.
      {"ru", "\xd0\xb4" "a", "\xd0\xb4", "typed 1 of 2 characters"},
      // Past the first chunk of eight units; an emoji of two units.
      {"us", "123456789\xf0\x9f\x98\x80!", "123456789", "typed 9 of 11 characters"},
      {"de", "\xe2\x82\xac\xc3\xa9", "\xe2\x82\xac", "typed 1 of 2 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.text);
    const Typed t = runHelper({"type", c.text}, c.layout);
    EXPECT_EQ(t.result.status, 1);
    EXPECT_EQ(answerOf(t.result),
              nlohmann::json({{"error", "The keyboard layout has no key for a character of the text"},
                              {"hint", c.hint}}));
    EXPECT_EQ(replay(t.keys, c.layout), c.typed) << describe(t.keys);
  }
}

TEST(TypingUinput, KeysPressAndPasteUseKeyPositions) {
  const struct {
    std::vector<std::string> args;
    const char* layout;
    const char* variant;
    std::string keys;
    nlohmann::json answer;
  } cases[] = {
      {{"key", "Enter"}, "de", "", "+KEY_ENTER -KEY_ENTER",
       {{"ok", true}, {"key", "enter"}, {"code", 36}}},
      {{"key", "esc"}, "ru", "", "+KEY_ESC -KEY_ESC", {{"ok", true}, {"key", "esc"}, {"code", 53}}},
      {{"press", "56", "50"}, "us", "", "+KEY_LEFTSHIFT -KEY_LEFTSHIFT",
       {{"ok", true}, {"code", 56}, {"ms", 50}}},
      // Right Option, the default key, is the right Alt key.
      {{"press"}, "us", "", "+KEY_RIGHTALT -KEY_RIGHTALT", {{"ok", true}, {"code", 61}, {"ms", 600}}},
      // Control with the key that types "v": its US place on German, the
      // full stop's place on Dvorak, the fallback V place on Russian.
      {{"paste"}, "de", "", "+KEY_LEFTCTRL +KEY_V -KEY_V -KEY_LEFTCTRL", {{"ok", true}}},
      {{"paste"}, "us", "dvorak", "+KEY_LEFTCTRL +KEY_DOT -KEY_DOT -KEY_LEFTCTRL", {{"ok", true}}},
      {{"paste"}, "ru", "", "+KEY_LEFTCTRL +KEY_V -KEY_V -KEY_LEFTCTRL", {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.layout + " " + c.variant);
    const Typed t = runHelper(c.args, c.layout, c.variant);
    EXPECT_EQ(t.result.status, 0) << t.result.err;
    EXPECT_EQ(answerOf(t.result), c.answer);
    EXPECT_EQ(describe(t.keys), c.keys);
  }
}

TEST(TypingUinput, WithoutUinputAccessCommandsFailWithTheLinuxHint) {
  // An unprivileged user cannot write /dev/uinput (root's, mode 0600).
  const auto asNobody = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, "", {{"TOLVO_INPUT", "evdev"}}, std::chrono::seconds(60));
  };
  const std::string hint =
      "Linux: no write access to /dev/uinput: install the package's udev rule (it gives the active "
      "session's user access) or add a rule with TAG+=\"uaccess\" for it, then log in again";
  for (const auto& args : std::vector<std::vector<std::string>>{{"type", "x"}, {"key", "tab"}, {"paste"}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = asNobody(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(answerOf(r), nlohmann::json({{"error", "Accessibility permission is off"}, {"hint", hint}}));
  }
  const RunResult press = asNobody({"press", "56", "10"});
  EXPECT_EQ(press.status, 1);
  EXPECT_EQ(press.out, "{\"error\":\"No event source\"}\n");
  const RunResult trusted = asNobody({"trusted"});
  EXPECT_EQ(trusted.out, "{\"trusted\":false}\n");
  EXPECT_EQ(tolvo::test::run({binary("tolvo-helper"), "trusted"}, "", {{"TOLVO_INPUT", "evdev"}}).out,
            "{\"trusted\":true}\n");
}

}  // namespace
