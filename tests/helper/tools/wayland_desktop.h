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
#include "tests/support/process.h"
#include "tests/support/sway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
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

// The native test window (tests/helper/tools/wayland_key_window.cpp), which
// takes the focus when it maps.
class WaylandKeyWindow {
 public:
  struct Key {
    bool down;
    unsigned keycode;
    unsigned modifiers;
    std::string text;
  };

  explicit WaylandKeyWindow(const WaylandDesktop& desktop)
      : child_(std::make_unique<Child>(
            std::vector<std::string>{std::string(TOLVO_BUILD_DIR) + "/tests/wayland_key_window"},
            desktop.clientEnv())) {
    for (;;) {
      const auto line = child_->readLine(std::chrono::seconds(20));
      if (line == "ready") return;
      if (!line || (*line != "keymap")) {
        throw std::runtime_error("wayland_key_window did not get the focus: " +
                                 line.value_or("(nothing)") + " " + child_->errSoFar());
      }
    }
  }

  pid_t pid() const { return child_->pid(); }

  // The text received so far plus what comes until it is as long as
  // `expected` (then a little longer, to catch doubled keys), or until
  // nothing comes for `quiet`.
  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    for (;;) {
      const bool enough = text_.size() >= expected.size();
      const auto line = child_->readLine(enough ? std::chrono::milliseconds(200) : quiet);
      if (!line) return text_;
      take(*line);
    }
  }

  // Waits up to `timeout` for the next key; false when none came.
  bool nextKey(std::chrono::milliseconds timeout) {
    const size_t before = keys_.size();
    while (keys_.size() == before) {
      const auto line = child_->readLine(timeout);
      if (!line) return false;
      take(*line);
    }
    return true;
  }

  // Every key received so far and within `quiet` after.
  const std::vector<Key>& keysUntilQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(700)) {
    while (const auto line = child_->readLine(quiet)) take(*line);
    return keys_;
  }

 private:
  std::unique_ptr<Child> child_;
  std::string text_;
  std::vector<Key> keys_;

  void take(const std::string& line) {
    std::istringstream in(line);
    std::string kind, hex;
    Key key{};
    in >> kind;
    if (kind != "down" && kind != "up") return;
    in >> key.keycode >> std::hex >> key.modifiers;
    key.down = kind == "down";
    if (key.down) {
      in >> hex;
      for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        key.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      text_ += key.text;
    }
    keys_.push_back(key);
  }
};

// A GTK 3 field (tests/helper/tools/typing_gtk_entry.py) running natively
// on the session, reporting its whole text after every change.
class WaylandGtkField {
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
      // XWayland admits clients of sway's own user only.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups"});
      env["HOME"] = desktop.sway().runtimeDir();
    }
    child_ = std::make_unique<Child>(argv, env);
    const auto line = child_->readLine(std::chrono::seconds(30));
    if (line != "ready") {
      throw std::runtime_error("typing_gtk_entry did not start: " + line.value_or("(nothing)") +
                               " " + child_->errSoFar());
    }
  }

  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    for (;;) {
      const auto line =
          child_->readLine(text_ == expected ? std::chrono::milliseconds(200) : quiet);
      if (!line) return text_;
      text_ = nlohmann::json::parse(*line).at("text").get<std::string>();
    }
  }

  pid_t pid() const { return child_->pid(); }

  // What the field wrote on standard error (GTK's messages).
  std::string errors() { return child_->errSoFar(); }

 private:
  std::unique_ptr<Child> child_;
  std::string text_;
};

}  // namespace tolvo::test
