#pragma once
// The session's keyboard layout, for typing through a uinput keyboard.
//
// A uinput keyboard sends key positions (evdev codes); the compositor or X
// server turns them into characters with the layout of the session, so a
// text types correctly only when every character is looked up on that same
// layout: "z" is the Y position on a German layout, "a" the Q position on
// a French one, "п" the G position on a Russian one.
//
// The layout is named the way xkb names it (rules, model, layout, variant,
// options) and taken from, in order: the compositor's current layout where
// it tells (sway's IPC, KDE's keyboard service, GNOME's input sources),
// because the compositor is what turns the keys into characters; else the
// XKB_DEFAULT_* variables (which Wayland compositors read too); else the
// system's keyboard configuration (/etc/default/keyboard, which Debian's
// console and X server follow); else the US layout. Of a list of layouts
// ("us,ru") from the variables or the file the first is used: the one a
// session starts with.
//
// One thread at a time.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper {

struct LayoutNames {
  std::string rules = "evdev";
  std::string model = "pc105";
  std::string layout = "us";
  std::string variant;
  std::string options;
  bool operator==(const LayoutNames&) const = default;
};

inline constexpr const char* kSystemKeyboardFile = "/etc/default/keyboard";

// The source of the desktop's current layout as xkb names it ("de",
// "de+nodeadkeys"), absent when the desktop says none.
using DesktopLayoutSource = std::function<std::optional<std::string>()>;

// The desktop's current layout (`desktop`), else the names from the
// environment (`getenv`), else from the keyboard configuration file at
// `systemFile` (shell assignments XKBMODEL=, XKBLAYOUT=, XKBVARIANT=,
// XKBOPTIONS=, values optionally quoted), else the defaults. Only the first
// entry of comma-separated layouts and variants is kept.
LayoutNames sessionLayoutNames(const std::function<const char*(const char*)>& getenv,
                               const std::string& systemFile = kSystemKeyboardFile,
                               const DesktopLayoutSource& desktop = {});

// GNOME's current keyboard layout: the first xkb source of
// org.gnome.desktop.input-sources mru-sources (the most recently used
// first), else of its sources. An input method source (IBus) is skipped:
// its engine maps the keys itself, mostly from the US layout. Absent when
// the schema is not installed or no xkb source is listed.
std::optional<std::string> gnomeInputSource();

inline constexpr const char* kXkbRulesFile = "/usr/share/X11/xkb/rules/evdev.xml";

// The xkb name ("de", "de+nodeadkeys") of the layout that xkb describes as
// `description` ("German (no dead keys)", the name a keymap gives its
// layout), looked up in xkeyboard-config's rules registry `rulesFile` (and
// its .extras.xml beside it). With `layout` given, only that layout and its
// variants are searched. Absent when the registry has no such description.
std::optional<std::string> xkbLayoutForDescription(const std::string& description,
                                                   const std::string& layout = "",
                                                   const std::string& rulesFile = kXkbRulesFile);

// The description of the current layout in sway's GET_INPUTS answer
// `inputs`: the active layout of the first keyboard that is not one of the
// helper's own devices (xkb_active_layout_name, else the entry of
// xkb_active_layout_index in xkb_layout_names). Absent when no keyboard
// names one.
std::optional<std::string> swayActiveLayoutDescription(const nlohmann::json& inputs);

// sway's current layout through its IPC ($SWAYSOCK), as an xkb name.
std::optional<std::string> swayLayout();

// KDE's current layout from its keyboard service on the session bus
// (org.kde.keyboard /Layouts org.kde.KeyboardLayouts: getLayout is the
// index into getLayoutsList, whose entries are (short name, display name,
// description)): the short name is the layout, the description names the
// variant. Absent when the service does not answer within half a second.
std::optional<std::string> kdeLayout();

// The source of the compositor's current layout: sway's when SWAYSOCK is
// set, KDE's or GNOME's by XDG_CURRENT_DESKTOP; an empty function for
// others.
DesktopLayoutSource desktopLayoutSource(const std::function<const char*(const char*)>& getenv);

// One character as keys: hold `modifiers` (evdev codes, pressed in this
// order and released in the opposite order) around a press of `key`.
struct KeyStroke {
  uint32_t key = 0;
  std::vector<uint32_t> modifiers;
  bool operator==(const KeyStroke&) const = default;
};

class DeviceLayout {
 public:
  // nullptr when libxkbcommon cannot build the layout (unknown name, no
  // xkb data).
  static std::unique_ptr<DeviceLayout> create(const LayoutNames& names);
  ~DeviceLayout();
  DeviceLayout(const DeviceLayout&) = delete;
  DeviceLayout& operator=(const DeviceLayout&) = delete;

  // The keys that type `c` on this layout with the fewest modifiers (the
  // main block before the keypad); absent when no key of the layout types
  // it directly (a character behind a dead key, or not on the layout).
  // Line breaks are the Return key, tab the Tab key.
  std::optional<KeyStroke> strokeFor(char32_t c) const;

  // The text (UTF-8) of evdev key `key` with no modifiers; absent when it
  // types nothing (a dead key, a modifier, no such key).
  std::optional<std::string> textForKey(uint32_t key) const;

  struct State;

 private:
  explicit DeviceLayout(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
