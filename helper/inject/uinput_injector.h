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
//  - A new device is read by the compositor only once udev has handled it
//    and the compositor has opened it: the first event waits for both
//    (udevHasHandled, holdersOf among the inputReaders), at most
//    kSettleBound, then kSettleMargin. Where neither can be seen (no udev,
//    no reader this process may inspect) it waits kSettle after the device
//    was made. TOLVO_UINPUT_SETTLE_MS replaces kSettle and bounds the wait.
//  - Each reader of the device has a kernel buffer of kReaderBuffer events;
//    a reader that falls behind by more loses all of them. Events go out in
//    bursts of at most kBurstEvents; after each, the injector waits until
//    every visible reader of the device is idle again (it has read
//    them), at most kDrainBound, or kBurstPause where no reader is visible.
//  - Before the device is removed (at the end of the process) the readers
//    are waited for in the same way (at most kCloseDrainBound), and the
//    device stays kDeviceKeepAlive longer: the kernel drops the events a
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
#include <vector>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kSettle{300};
inline constexpr std::chrono::milliseconds kSettleBound{3000};
inline constexpr std::chrono::milliseconds kSettleMargin{50};
// The kernel's buffer per reader of a keyboard (64 events: 16 plain
// characters, 8 shifted ones), and the part of it a burst may fill.
inline constexpr size_t kReaderBuffer = 64;
inline constexpr size_t kBurstEvents = kReaderBuffer / 2;
inline constexpr std::chrono::milliseconds kDrainBound{1000};
inline constexpr std::chrono::milliseconds kBurstPause{10};
inline constexpr std::chrono::milliseconds kCloseDrainBound{2000};
inline constexpr std::chrono::milliseconds kDeviceKeepAlive{200};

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
  // The injector paces its own events (bursts, above).
  std::chrono::microseconds chunkPause() const override { return std::chrono::microseconds(0); }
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
  // Waits until the events sent so far have been read (or the bound).
  void drain(std::chrono::milliseconds bound);

  Getenv getenv_;
  std::unique_ptr<DeviceLayout> layout_;
  std::unique_ptr<UinputKeyboard> device_;
  std::chrono::steady_clock::time_point created_;
  bool settled_ = false;
  std::vector<pid_t> readers_;  // visible readers of the device
  size_t unread_ = 0;  // events sent since the readers were last seen asleep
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
