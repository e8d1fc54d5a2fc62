#pragma once
// Test desktop for the typing tests: a private Xvfb with layout switching
// (setxkbmap), keys held or tapped by a peer (xdotool), the server's
// modifier state, and the focused test window (typing_window) with the
// text it received. Every step that cannot run throws, so the test fails
// with the reason.

#include "tests/helper/tools/logged_window.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

// GoogleTest before Xlib, whose macros (None, Bool, Status) it would trip on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::test {

class TypingDesktop {
 public:
  const std::string& display() const { return x_.display(); }

  // One layout ("de") or several, one group each ("us,ru"); group 0 active.
  void setLayout(const std::string& layout) {
    runTool({"setxkbmap", "-display", display(), "-layout", layout});
  }
  // Makes group `group` (0-based) of the layout the active one.
  void lockGroup(unsigned group) {
    XkbLockGroup(connection(), XkbUseCoreKbd, group);
    XSync(connection(), False);
  }
  // xdotool keydown, e.g. "shift+ctrl".
  void holdKeys(const std::string& keys) { runTool({"xdotool", "keydown", keys}); }
  void tapKey(const std::string& key) { runTool({"xdotool", "key", key}); }

  // The modifier keys the server has down and the modifiers in effect
  // (locks aside), as text; empty when none.
  std::string heldModifiers() {
    Display* dpy = connection();
    std::ostringstream out;
    char keys[32];
    XQueryKeymap(dpy, keys);
    XModifierKeymap* map = XGetModifierMapping(dpy);
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const unsigned kc = map->modifiermap[i];
      if (kc && (keys[kc / 8] & (1 << (kc % 8)))) out << "key " << kc << " ";
    }
    XFreeModifiermap(map);
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    if (state.base_mods | state.latched_mods) {
      out << "mods " << static_cast<unsigned>(state.base_mods | state.latched_mods);
    }
    return out.str();
  }

  bool autoRepeats(unsigned keycode) {
    XKeyboardState state{};
    XGetKeyboardControl(connection(), &state);
    return (state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) != 0;
  }

  bool capsLocked() {
    XkbStateRec state{};
    XkbGetState(connection(), XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  }

  // Whether the server has key `keycode` down.
  bool keyDown(unsigned keycode) {
    char keys[32];
    XQueryKeymap(connection(), keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }

  // Whether the root window has the property `name`.
  bool rootHasProperty(const std::string& name) {
    Display* dpy = connection();
    int count = 0;
    Atom* atoms = XListProperties(dpy, DefaultRootWindow(dpy), &count);
    const Atom wanted = XInternAtom(dpy, name.c_str(), False);
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || atoms[i] == wanted;
    if (atoms) XFree(atoms);
    return found;
  }

  // The whole core keymap, to compare before and after typing.
  std::string keymapDump() {
    Display* dpy = connection();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::ostringstream out;
    for (int i = 0; i < (max - min + 1) * per; ++i) out << syms[i] << ",";
    XFree(syms);
    return out.str();
  }

  // Gives every keycode without keysyms the keysym `sym` (so the keymap has
  // no spare keycode left); returns those keycodes.
  std::vector<int> fillEmptyKeycodes(KeySym sym) {
    Display* dpy = connection();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<int> filled;
    for (int kc = min; kc <= max; ++kc) {
      const KeySym* row = syms + (kc - min) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && row[i] == NoSymbol;
      if (!empty) continue;
      std::vector<KeySym> mine(static_cast<size_t>(per), NoSymbol);
      mine[0] = sym;
      XChangeKeyboardMapping(dpy, kc, per, mine.data(), 1);
      filled.push_back(kc);
    }
    XFree(syms);
    XSync(dpy, False);
    return filled;
  }

  void emptyKeycodes(const std::vector<int>& keycodes) {
    Display* dpy = connection();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    XFree(XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), 1, &per));
    std::vector<KeySym> none(static_cast<size_t>(per), NoSymbol);
    for (const int kc : keycodes) XChangeKeyboardMapping(dpy, kc, per, none.data(), 1);
    XSync(dpy, False);
  }

  // Kills the X server at once, as a crash would (this side's connection is
  // closed first, so only the clients under test see it go).
  void killServer() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    ::kill(x_.pid(), SIGKILL);
  }

  ~TypingDesktop() {
    if (dpy_) XCloseDisplay(dpy_);
  }

 private:
  Xvfb x_;
  Display* dpy_ = nullptr;

  Display* connection() {
    if (!dpy_) dpy_ = XOpenDisplay(display().c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + display());
    return dpy_;
  }

  void runTool(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    args[0] = "/usr/bin/" + argv[0];
    const auto r = run(args, "", {{"DISPLAY", display()}}, std::chrono::seconds(20));
    if (r.status != 0) {
      throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
    }
  }
};

// A key event the test window received.
struct TypingWindowKey {
  bool down;
  unsigned keycode, state;
  unsigned long time;
  std::string text;
};

// The focused test window (tests/helper/tools/typing_window.cpp).
class TypingWindow : private LoggedWindow<TypingWindowKey> {
 public:
  using Key = TypingWindowKey;

  explicit TypingWindow(const std::string& display, bool answerPing = true)
      : TypingWindow(display, answerPing ? std::vector<std::string>{}
                                         : std::vector<std::string>{"--no-ping"}) {}

  // With the tool's options, e.g. {"--ping-delay", "2500"}.
  TypingWindow(const std::string& display, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {tool()};
    argv.insert(argv.end(), options.begin(), options.end());
    start(argv, EnvChanges{{"DISPLAY", display}});
    awaitReady(std::chrono::seconds(10), "typing_window did not start");
  }

  // The window's process, e.g. to stop it (SIGSTOP) as a hung application.
  using LoggedWindow::pid;

  // The text received so far plus what comes until it is as long as
  // `expected` (then a little longer, to catch doubled keys), or until
  // nothing comes for `quiet`, which only bounds a hang: a starved window
  // may take seconds to log what it was sent.
  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    return readTextUntil(expected, Enough::kAsLong, quiet, std::chrono::milliseconds(150));
  }

  // Every key event received so far and within `quiet` after; when
  // `atLeast` events are expected, first waits for them (each up to 20 s,
  // which only bounds a hang), so that a slow window cannot look quiet.
  const std::vector<Key>& keysUntilQuiet(
      std::chrono::milliseconds quiet = std::chrono::milliseconds(500), size_t atLeast = 0) {
    return readKeysUntilQuiet(quiet, atLeast, std::chrono::seconds(20));
  }

 private:
  static std::string tool() { return std::string(TOLVO_BUILD_DIR) + "/tests/typing_window"; }

  // "down <keycode> <state> <time> <hex>" or "up <keycode> <state> <time>".
  void take(const std::string& line) override {
    std::istringstream in(line);
    std::string kind;
    Key key{};
    in >> kind >> key.keycode >> key.state >> key.time;
    key.down = kind == "down";
    addKey(std::move(key), in);
  }
};

// The focused GTK text field (tests/helper/tools/typing_gtk_entry.py): a
// Gtk.Entry, or a multi-line Gtk.TextView, that reports its whole text
// after every change.
class GtkField : private LoggedWindow<> {
 public:
  explicit GtkField(const std::string& display, bool multiLine = false)
      : GtkField(display, multiLine ? std::vector<std::string>{"--view"}
                                    : std::vector<std::string>{}) {}

  // With the tool's options, e.g. {"--when-idle"}.
  GtkField(const std::string& display, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     sourcePath("tests/helper/tools/typing_gtk_entry.py")};
    argv.insert(argv.end(), options.begin(), options.end());
    start(argv, EnvChanges{{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}});
    awaitReady(std::chrono::seconds(20), "typing_gtk_entry did not start");
  }

  // The field's process, e.g. to find its window or to stop it.
  using LoggedWindow::pid;

  // The field's text once it is longer than `length`, or when nothing
  // changes for `quiet` (which only bounds a hang).
  std::string textLongerThan(size_t length,
                             std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    while (text_.size() <= length) {
      const auto line = child_->readLine(quiet);
      if (!line) break;
      take(*line);
    }
    return text_;
  }

  // The field's text once it equals `expected` (then a little longer, to
  // catch doubled keys), or when nothing changes for `quiet`.
  std::string textUntil(const std::string& expected,
                        std::chrono::milliseconds quiet = std::chrono::seconds(3)) {
    return readTextUntil(expected, Enough::kEqual, quiet, std::chrono::milliseconds(150));
  }

 private:
  void take(const std::string& line) override {
    text_ = nlohmann::json::parse(line).at("text").get<std::string>();
  }
};

// A suite of tests on one private desktop: started by the suite's first
// test (so that a desktop that cannot start fails that test), on the us
// layout at the start of each test, stopped after the suite.
class TypingDesktopSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_) desktop_ = new TypingDesktop();
    desktop_->setLayout("us");
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  static const std::string& display() { return desktop_->display(); }
  inline static TypingDesktop* desktop_ = nullptr;
};

}  // namespace tolvo::test
