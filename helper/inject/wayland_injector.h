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
//  - A text is typed under the session's typing lock (TypingLock, named
//    after WAYLAND_DISPLAY): two texts never interleave.
//  - Each piece of a text is confirmed before the next goes out: the
//    compositor has handed its keys on, and (on sway, through
//    WaylandFocusWatch) the window that had the focus when the text began
//    still had it then and sway did not replace the keyboard's keymap.
//    Otherwise the text stops there and ends as not taken, with the units
//    of the pieces confirmed before.
//  - Texts are paced (see kPaceRate): the compositor passes keys on
//    without flow control and no client can tell what another has read.
//  - The compositor gone outside a text ends the process with the failure
//    line {"error":kCompositorLost}.
//  - The device stays alive for kKeepAlive after the last event and is then
//    destroyed, at the end of the process: XWayland clients read a keymap
//    late and would otherwise translate the last keys with no keymap.
//
// One thread at a time.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/typing_lock.h"
#include "helper/inject/wayland_client_backlog.h"
#include "helper/inject/wayland_focus_watch.h"
#include "helper/inject/wayland_keymap.h"
#include "helper/inject/wayland_virtual_keyboard.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kKeepAlive{200};
// The compositor passes keys on to the focused client without flow control
// and disconnects a client that falls about 1000 characters behind (sway
// 1.7, measured: 48 bytes a character). A text's first kPaceBurst
// characters go out at once (an idle client holds them); after that typing
// keeps to at most kPaceRate characters a second, and, when the
// application's sockets can be read (ClientBacklog), waits while it has
// more than kBacklogLimit bytes unread. An application that reads nothing
// for kBacklogPatience has stopped taking the text.
inline constexpr size_t kPaceBurst = 200;
inline constexpr size_t kPaceRate = 1000;
inline constexpr size_t kBacklogLimit = 8192;
inline constexpr std::chrono::milliseconds kBacklogPoll{2};
inline constexpr std::chrono::seconds kBacklogPatience{5};
// The fewest bytes a typed character costs the application's socket: a
// wl_keyboard key press and release (24 bytes each).
inline constexpr size_t kBytesPerCharacter = 48;
// XWayland passes a new keymap on to its X clients, which read it when
// they get to it (GTK for about 50 ms, measured on X11): keys that use it
// wait this long after it.
inline constexpr std::chrono::milliseconds kXWaylandKeymapSettle{150};
// The pause between a text's pieces for a native Wayland window: none, as
// each piece is already confirmed by a compositor round trip and pace() and
// awaitReader() keep to the rate the application takes (measured exact on
// us, de, fr and ru, into a raw and a GTK window, idle and with every core
// busy). An X client of XWayland keeps the default pause: with none, a
// busy GTK window on XWayland turned some keys typed just before a keymap
// change into characters of the new keymap.
inline constexpr std::chrono::microseconds kWaylandChunkPause{0};
inline constexpr const char* kCompositorLost = "Lost the connection to the Wayland compositor";

class WaylandInjector final : public KeyInjector {
 public:
  WaylandInjector();
  ~WaylandInjector() override;
  // Connects, makes the device and uploads the keymap on first use; false
  // when the compositor offers no virtual keyboard.
  bool openSource() override;
  bool post(const KeyPost& event) override;
  // Takes the typing lock (a text that cannot have it ends as keyboard
  // busy) and starts watching the focus.
  void beginText(std::u16string_view text) override;
  bool textStopped() override { return textFailed_; }
  TextOutcome endText() override;
  // kWaylandChunkPause while the text goes to a window sway names as a
  // native Wayland one, else the default.
  std::chrono::microseconds chunkPause() const override;
  // Releases what this injector holds, waits for the compositor, keeps the
  // device kKeepAlive longer, destroys it and releases the typing lock.
  // Called by the destructor and at process exit; safe to call more than
  // once.
  void close();

 private:
  bool postText(const KeyPost& event, size_t& keyCount);
  bool postTextPiece(const KeyPost& event);
  // Gives keys to the characters ahead before a piece that lacks some, so
  // that the keymap changes seldom; false when the upload failed.
  bool prepareKeys(const std::u32string& piece);
  bool postKey(const KeyPost& event);
  // Ends the text at the pieces confirmed so far.
  bool stopText(TextFault fault);
  // Outside a text: a lost connection ends the process with kCompositorLost.
  void failIfLost();
  void pace(size_t keyCount);
  // Waits while the application has much unread; false when it read
  // nothing for kBacklogPatience (takenUnits_ then counts what it read).
  bool awaitReader();
  bool sendModifiers(uint32_t mask);
  uint32_t heldMask() const;

  std::unique_ptr<VirtualKeymap> keymap_;
  std::unique_ptr<VirtualKeyboard> device_;
  std::set<uint32_t> heldKeys_;      // evdev codes this injector holds down
  std::set<int64_t> heldModifiers_;  // virtual codes of modifier keys held
  uint32_t sentMask_ = 0;
  bool posted_ = false;
  bool inText_ = false;
  bool textFailed_ = false;
  TextFault fault_ = TextFault::none;
  size_t takenUnits_ = 0;  // of the text, in pieces confirmed
  std::u32string text_;     // the text's code points
  size_t textPosition_ = 0; // code points of it posted
  TypingLock lock_;
  std::unique_ptr<WaylandFocusWatch> watch_;
  std::unique_ptr<ClientBacklog> backlog_;
  // For each confirmed piece: keys of the text sent up to its end, and its
  // units; what the application has not read is counted off the end.
  std::vector<std::pair<size_t, size_t>> confirmed_;
  size_t textKeys_ = 0;
  std::chrono::steady_clock::time_point paceStart_;
  size_t pacedKeys_ = 0;  // keys of the text sent since paceStart_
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
