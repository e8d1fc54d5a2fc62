#pragma once
// The Wayland injector and layout translator, for wlroots compositors:
// events go out through one virtual keyboard (VirtualKeyboard) with the
// keymap of VirtualKeymap.
//
//  - An event that carries text types it on its key down, one key press
//    per character, each character on a key of the uploaded keymap; the
//    keymap is uploaded again first when the text needs keys it lacks. Its
//    key up posts nothing more. No modifier is in effect while it types.
//  - Any other event presses the key of its virtual code (US positions);
//    a code no key has is not posted. The modifier state the application
//    sees is the event's flags when it has them, else the modifier keys
//    this injector holds down.
//  - Long texts go out in bursts of kBurstCharacters with kBurstPause
//    between them (see there).
//  - The device stays alive for kKeepAlive after the last event and is then
//    destroyed, at the end of the process: XWayland clients read a keymap
//    late and would otherwise translate the last keys with no keymap.
//
// One thread at a time.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/wayland_keymap.h"
#include "helper/inject/wayland_virtual_keyboard.h"

#include <chrono>
#include <memory>
#include <set>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kKeepAlive{200};
// The compositor passes keys on to the focused client without flow control
// and disconnects a client that falls about 1000 characters behind (sway
// 1.7, measured). After each burst of this many characters the injector
// waits for the compositor and pauses, so that a slow client can catch up
// before the next burst; a short text goes out in one burst.
inline constexpr size_t kBurstCharacters = 400;
inline constexpr std::chrono::milliseconds kBurstPause{100};

class WaylandInjector final : public KeyInjector {
 public:
  WaylandInjector();
  ~WaylandInjector() override;
  // Connects, makes the device and uploads the keymap on first use; false
  // when the compositor offers no virtual keyboard.
  bool openSource() override;
  bool post(const KeyPost& event) override;
  // A text whose keys the compositor stops taking (its connection lost)
  // stops there and ends as not taken, with the units sent before.
  void beginText(std::u16string_view text) override;
  bool textStopped() override { return textFailed_; }
  TextOutcome endText() override;
  // Releases what this injector holds, waits for the compositor, keeps the
  // device kKeepAlive longer and destroys it. Called by the destructor and
  // at process exit; safe to call more than once.
  void close();

 private:
  bool postText(const KeyPost& event);
  bool postKey(const KeyPost& event);
  bool sendModifiers(uint32_t mask);
  uint32_t heldMask() const;

  std::unique_ptr<VirtualKeymap> keymap_;
  std::unique_ptr<VirtualKeyboard> device_;
  std::set<uint32_t> heldKeys_;      // evdev codes this injector holds down
  std::set<int64_t> heldModifiers_;  // virtual codes of modifier keys held
  uint32_t sentMask_ = 0;
  bool posted_ = false;
  size_t burst_ = 0;  // characters typed since the last pause
  bool inText_ = false;
  bool textFailed_ = false;
  size_t sentUnits_ = 0;  // of the text, handed to the compositor
};

// The text of each virtual key code with the keymap the injector uploads,
// so that "paste" finds the key that types "v" there.
class WaylandLayoutTranslator final : public LayoutTranslator {
 public:
  std::optional<std::string> textFor(uint16_t keyCode) override;

 private:
  std::unique_ptr<VirtualKeymap> keymap_;
};

}  // namespace tolvo::helper
