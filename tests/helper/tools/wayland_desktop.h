#pragma once
// Test desktop for the Wayland tests: a private headless sway
// (tests/support/sway.h) entered by this process, with a virtual keyboard
// of the test's own kept alive for the whole session (a headless seat has
// no keyboard, and clients get a wl_keyboard only while one exists), and
// the focused test clients: the native window wayland_key_window and a GTK 3
// field running natively (GDK_BACKEND=wayland). Every step that cannot run
// throws, so the test fails with the reason.

#include "helper/inject/wayland_keymap.h"
#include "helper/inject/wayland_virtual_keyboard.h"
#include "tests/helper/tools/logged_window.h"
#include "tests/support/process.h"
#include "tests/support/sway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::test {

class WaylandDesktop {
 public:
  explicit WaylandDesktop(const HeadlessSway::Options& options = {}) : sway_(options) {
    sway_.enterSession();
    keymap_ = helper::VirtualKeymap::create();
    if (!keymap_) throw std::runtime_error("no xkb data for the test keyboard");
    auto opened = helper::VirtualKeyboard::open();
    if (auto* why = std::get_if<std::string>(&opened)) {
      throw std::runtime_error("test keyboard: " + *why + "\n" + sway_.log());
    }
    keyboard_ = std::move(std::get<std::unique_ptr<helper::VirtualKeyboard>>(opened));
    if (!keyboard_->uploadKeymap(keymap_->text())) throw std::runtime_error("test keymap refused");
  }

  HeadlessSway& sway() { return sway_; }
  const HeadlessSway& sway() const { return sway_; }
  EnvChanges clientEnv() const { return sway_.clientEnv(); }

  // Presses (or releases) the key of virtual code `code` on the test's own
  // keyboard, as a user would: a modifier key's event is followed by the
  // modifier state it leaves (a virtual keyboard must send it itself).
  void key(int64_t code, bool down) {
    const auto evdev = keymap_->keyForVirtualCode(code);
    if (!evdev) throw std::runtime_error("no key for code " + std::to_string(code));
    bool ok = keyboard_->key(*evdev, down);
    if (const uint32_t mask = keymap_->modifierMaskOfKey(code); mask && code != 57) {
      mods_ = down ? (mods_ | mask) : (mods_ & ~mask);
      ok = ok && keyboard_->modifiers(mods_, locked_);
    }
    if (!ok || !keyboard_->sync()) throw std::runtime_error("test keyboard lost its compositor");
  }
  // Caps Lock's lock on or off, as the keyboard reports it.
  void lockCaps(bool on) {
    locked_ = on ? keymap_->modifierMaskOfKey(57) : 0;
    if (!keyboard_->modifiers(mods_, locked_) || !keyboard_->sync()) {
      throw std::runtime_error("test keyboard lost its compositor");
    }
  }
  void tap(int64_t code) {
    key(code, true);
    key(code, false);
  }

 private:
  HeadlessSway sway_;
  std::unique_ptr<helper::VirtualKeymap> keymap_;
  std::unique_ptr<helper::VirtualKeyboard> keyboard_;
  uint32_t mods_ = 0;
  uint32_t locked_ = 0;
};

// A key event the native test window received.
struct WaylandKey {
  bool down;
  unsigned keycode;
  unsigned modifiers;
  std::string text;
};

// The native test window (tests/helper/tools/wayland_key_window.cpp), which
// takes the focus when it maps.
class WaylandKeyWindow : private LoggedWindow<WaylandKey> {
 public:
  using Key = WaylandKey;

  explicit WaylandKeyWindow(const WaylandDesktop& desktop) {
    start({std::string(TOLVO_BUILD_DIR) + "/tests/wayland_key_window"}, desktop.clientEnv());
    awaitReady(std::chrono::seconds(20), "wayland_key_window did not get the focus",
               [](const std::string& line) { return line == "keymap"; });
  }

  using LoggedWindow::pid;

  // The text received so far plus what comes until it is as long as
  // `expected` (then a little longer, to catch doubled keys), or until
  // nothing comes for `quiet`.
  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    return readTextUntil(expected, Enough::kAsLong, quiet, std::chrono::milliseconds(200));
  }

  // Waits up to `timeout` for the next key; false when none came.
  bool nextKey(std::chrono::milliseconds timeout) { return readNextKey(timeout); }

  // Every key received so far and within `quiet` after.
  const std::vector<Key>& keysUntilQuiet(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(700)) {
    return readKeysUntilQuiet(quiet);
  }

 private:
  // "down <keycode> <modifiers> <hex>" or "up <keycode> <modifiers>"; any
  // other line (a new keymap) is no key.
  void take(const std::string& line) override {
    std::istringstream in(line);
    std::string kind;
    Key key{};
    in >> kind;
    if (kind != "down" && kind != "up") return;
    in >> key.keycode >> std::hex >> key.modifiers;
    key.down = kind == "down";
    addKey(std::move(key), in);
  }
};

// A GTK 3 field (tests/helper/tools/typing_gtk_entry.py) running natively
// on the session, reporting its whole text after every change.
class WaylandGtkField : private LoggedWindow<> {
 public:
  explicit WaylandGtkField(const WaylandDesktop& desktop, bool multiLine = true,
                           const std::string& backend = "wayland") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     sourcePath("tests/helper/tools/typing_gtk_entry.py")};
    if (multiLine) argv.push_back("--view");
    // The compositor disconnects a client that falls too far behind.
    argv.push_back("--when-idle");
    EnvChanges env = desktop.clientEnv();
    env["GDK_BACKEND"] = backend;
    env["NO_AT_BRIDGE"] = "1";
    if (backend == "x11") {
      // XWayland admits clients of sway's own user only, who may not be
      // able to read the checkout: the script runs from a copy.
      argv[1] = desktop.sway().readableCopy(argv[1]);
      argv = desktop.sway().asSessionUser(argv);
      env["HOME"] = desktop.sway().runtimeDir();
    }
    start(argv, env);
    awaitReady(std::chrono::seconds(30), "typing_gtk_entry did not start");
  }

  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    return readTextUntil(expected, Enough::kEqual, quiet, std::chrono::milliseconds(200));
  }

  using LoggedWindow::pid;

  // What the field wrote on standard error (GTK's messages).
  std::string errors() { return child_->errSoFar(); }

 private:
  void take(const std::string& line) override {
    text_ = nlohmann::json::parse(line).at("text").get<std::string>();
  }
};

}  // namespace tolvo::test
