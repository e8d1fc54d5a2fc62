#pragma once
// The injector and layout translator on the kernel's input devices, for
// any desktop (GNOME and KDE on Wayland, X11, sway, the text console):
// events go out through a uinput keyboard (UinputKeyboard), which the
// compositor maps with the session's own layout (DeviceLayout).
//
//  - An event that carries text types it on its key down, each character
//    as the keys that type it on the session's layout (modifiers pressed
//    around the key); its key up posts nothing more. A character the layout
//    cannot type directly stops the text there: endText() then reports it
//    not on the layout, with the units typed before it.
//  - Any other event presses the key of its virtual code (the US
//    positions, as on every backend); modifiers are keys like any other,
//    so the flags of the event are not sent on their own.
//  - A new device is read by the compositor only once it has noticed it:
//    the first event waits kSettle (TOLVO_UINPUT_SETTLE_MS) after the
//    device is made. The device stays kKeepAlive after the last event, then
//    is removed (at the end of the process): the kernel drops the events a
//    reader has not read yet when the device goes.
//
// One thread at a time.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/uinput_device.h"
#include "helper/inject/uinput_layout.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kSettle{300};
inline constexpr std::chrono::milliseconds kDeviceKeepAlive{200};
// After the key events of each character: the kernel queues a device's
// events for each reader in a small buffer of its own and drops what does
// not fit (the reader sees SYN_DROPPED). Typed with no pause at all, a
// reader at normal priority lost reports in nearly every long text, idle or
// with every core busy.
inline constexpr std::chrono::microseconds kStrokePause{1000};
// The pause after each piece of a text, on top of kStrokePause: with
// kStrokePause alone such a reader still lost reports in a few texts, most
// with every core busy; with both it lost none.
inline constexpr std::chrono::microseconds kUinputChunkPause{1000};

using Getenv = std::function<const char*(const char*)>;

class UinputInjector final : public KeyInjector {
 public:
  explicit UinputInjector(Getenv getenv);
  ~UinputInjector() override;
  // Makes the device and reads the session's layout on first use; false
  // when /dev/uinput cannot be used or the layout does not build.
  bool openSource() override;
  bool post(const KeyPost& event) override;
  void beginText(std::u16string_view text) override;
  bool textStopped() override { return fault_ != TextFault::none; }
  TextOutcome endText() override;
  std::chrono::microseconds chunkPause() const override { return kUinputChunkPause; }
  // Releases the keys this injector holds, keeps the device kKeepAlive
  // longer and removes it. Called by the destructor and at process exit;
  // safe to call more than once.
  void close();

 private:
  bool postText(const KeyPost& event);
  bool postKey(const KeyPost& event);
  bool stroke(const KeyStroke& s);
  bool sendKey(uint32_t code, bool pressed);
  void settle();

  Getenv getenv_;
  std::unique_ptr<DeviceLayout> layout_;
  std::unique_ptr<UinputKeyboard> device_;
  std::chrono::steady_clock::time_point created_;
  bool settled_ = false;
  std::set<uint32_t> held_;  // evdev codes this injector holds down
  bool posted_ = false;
  bool inText_ = false;
  bool afterCarriageReturn_ = false;
  TextFault fault_ = TextFault::none;
  size_t sentUnits_ = 0;
};

// The text of each virtual key code on the session's layout (DeviceLayout),
// so that "paste" finds the key that types "v" there.
class UinputLayoutTranslator final : public LayoutTranslator {
 public:
  explicit UinputLayoutTranslator(Getenv getenv) : getenv_(std::move(getenv)) {}
  std::optional<std::string> textFor(uint16_t keyCode) override;

 private:
  Getenv getenv_;
  std::unique_ptr<DeviceLayout> layout_;
  bool tried_ = false;
};

}  // namespace tolvo::helper
