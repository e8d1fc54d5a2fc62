#pragma once
// The keyboard services tolvo-helper relies on, in the host protocol's own
// terms (virtual key codes, event flags, UTF-16 text):
//
//  - KeyboardHook: watches every key event of the user's session and
//    delivers it synchronously, on the thread that runs the hook's loop,
//    before applications act on it; the callback's answer passes or drops
//    the event. The key stream ("keys") is built on it.
//  - KeyInjector: posts synthetic key-down and key-up events into the
//    session's input stream, optionally carrying text instead of the key's
//    own character ("type", "key", "press", "paste").
//  - LayoutTranslator: the text a key code types on the current keyboard
//    layout with no modifiers.
//
// main.cpp builds the Linux (X11) implementations; tests inject scripted
// fakes. No platform type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvo::helper {

// ---- Event types delivered by the hook ----------------------------------

inline constexpr uint32_t kEventKeyDown = 10;
inline constexpr uint32_t kEventKeyUp = 11;
// A modifier key changed state; the flags are those after the change.
inline constexpr uint32_t kEventFlagsChanged = 12;
// The hook stopped delivering because the callback was too slow, or
// because user input required it; the callback re-enables it.
inline constexpr uint32_t kEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kEventTapDisabledByUserInput = 0xFFFFFFFF;

// ---- Event flag bits (64-bit event flags) --------------------------------

inline constexpr uint64_t kFlagMaskAlphaShift = 0x10000;  // Caps Lock is on
inline constexpr uint64_t kFlagMaskShift = 0x20000;
inline constexpr uint64_t kFlagMaskControl = 0x40000;
inline constexpr uint64_t kFlagMaskAlternate = 0x80000;  // Option / Alt
inline constexpr uint64_t kFlagMaskCommand = 0x100000;   // Command / Meta
inline constexpr uint64_t kFlagMaskSecondaryFn = 0x800000;
// The device-dependent bits (one per physical modifier key, left and right
// apart) are listed with the key naming tables (key_naming.h).

// ---- The keyboard hook ----------------------------------------------------

struct KeyEvent {
  uint32_t type = 0;        // one of the kEvent* values above (or any other)
  int64_t keyCode = 0;      // virtual key code, 0..65535
  int64_t autorepeat = 0;   // non-zero for an automatic repeat of a key down
  uint64_t flags = 0;       // modifier flags after the event
};

enum class Disposition { pass, drop };

struct KeyboardHook {
  // Called for every event, synchronously, one at a time, on the thread in
  // run(). While it runs the keystroke is held back, so it must be quick.
  using Callback = std::function<Disposition(const KeyEvent&)>;

  virtual ~KeyboardHook() = default;

  // Installs the hook with `callback`. Returns false when it cannot be
  // created. Events are delivered only while run() runs. Call once, from the
  // thread that will call run().
  virtual bool start(Callback callback) = 0;
  // After start() failed: what the user can do about it.
  virtual std::string startFailureHint() const { return "Grant Accessibility to Tolvo and try again"; }

  // Replaces the set of key codes whose events are kept from applications.
  // Returns when the new set is in force for events that follow. Backends
  // that cannot drop an event after the fact (X11 grabs keys in advance)
  // act on this set; the callback's Disposition tells the same story. Any
  // thread. A code the system cannot swallow (held by another program) is
  // reported on standard error and does not stop the stream.
  virtual void setSwallowedCodes(const std::set<int64_t>& codes) = 0;

  // The codes of the last set that the system refused to swallow (no key
  // has them, or another program holds them); empty when all are in force.
  // Any thread, after setSwallowedCodes().
  virtual std::set<int64_t> refusedCodes() { return {}; }

  // Whether the hook currently delivers events (X11: the event selection
  // and the grabs are in place), and putting it back. Loop thread only.
  virtual bool isEnabled() = 0;
  virtual void enable() = 0;

  // Runs the loop on the calling thread: event callbacks and `timer` (every
  // `interval`) run there one at a time. Returns only if the loop stops,
  // which does not happen in normal operation.
  virtual void run(std::chrono::milliseconds interval, std::function<void()> timer) = 0;

  // Undoes the changes the hook made to the system's keyboard settings
  // (X11: per-key autorepeat, grabs) before the process ends. Any thread;
  // safe to call more than once.
  virtual void shutdown() = 0;

  // True when the hook sees only the swallowed keys, not every key of the
  // session (sway, which reports the keys bound to it); the ready line
  // then says so.
  virtual bool reportsSwallowedKeysOnly() const { return false; }
};

// ---- The injector ---------------------------------------------------------

// One synthetic keyboard event.
struct KeyPost {
  uint16_t keyCode = 0;  // virtual key code
  bool keyDown = true;
  // The modifier flags the receiving application sees (kFlagMask* bits);
  // absent: no flags are set on the event and the keyboard's own state
  // applies.
  std::optional<uint64_t> flags;
  // UTF-16 code units (at most 8) that the event types instead of the key's
  // own character; empty for a plain key event. UTF-16 because the typing
  // command cuts its text into chunks of UTF-16 units.
  std::u16string text;
};

// What became of a text typed between KeyInjector::beginText() and
// endText().
enum class TextFault {
  none,
  // The focused application did not show, within the backend's bounded
  // wait, that it had taken what was typed; the rest would have been lost.
  notTaken,
  // Another program kept the keyboard's spare keys for longer than the
  // backend waits for them.
  keyboardBusy,
  // A character the session's keyboard layout has no key for (a backend
  // that types with the user's layout, not a keymap of its own).
  notOnLayout,
};

struct TextOutcome {
  TextFault fault = TextFault::none;
  // With a fault: the UTF-16 units from the start of the text that reached
  // (or will reach) the application intact.
  size_t takenUnits = 0;
};

struct KeyInjector {
  virtual ~KeyInjector() = default;

  // A whole text typed as consecutive events that carry its pieces:
  // beginText() before the first, endText() after the last (only when
  // beginText() was called). The backend may prepare for all of the text at
  // once and keep what it set up for it across events; endText() returns
  // once it has undone that, and says whether the text arrived. Once
  // textStopped() is true the backend has given up on the text: the caller
  // posts no more of it and calls endText(). Backends that deliver each
  // event on its own keep these defaults.
  virtual void beginText(std::u16string_view /*text*/) {}
  virtual bool textStopped() { return false; }
  virtual TextOutcome endText() { return {}; }

  // The pause after each event pair of a text: how long the receiving side
  // needs between chunks on this backend. The default is the pacing of
  // Unicode-carrying events; backends that type by key code may need less.
  virtual std::chrono::microseconds chunkPause() const;

  // Prepares posting for one operation (the event source). False when no
  // event can be posted at all.
  virtual bool openSource() = 0;

  // Posts one event into the input stream; events reach the focused
  // application in posting order and every keyboard hook sees them like
  // typed keys. Returns false when the event could not be made (callers
  // skip it silently). Requires openSource() to have succeeded.
  virtual bool post(const KeyPost& event) = 0;
};

// ---- The layout translator ------------------------------------------------

struct LayoutTranslator {
  virtual ~LayoutTranslator() = default;

  // The text (UTF-8) that `keyCode` types on the keyboard layout in use at
  // this moment, as one key down with no modifiers; absent when there is no
  // layout, the key types nothing (a dead key), the code has no key, or the
  // text is longer than 4 UTF-16 units. Follows layout changes. One thread
  // at a time.
  virtual std::optional<std::string> textFor(uint16_t keyCode) = 0;
};

}  // namespace tolvo::helper
