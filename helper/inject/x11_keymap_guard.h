#pragma once
// What the X11 injection engine has changed in the X server's keyboard, kept
// so that it is put back however the process ends:
//
//  - a catchable ending signal (SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGTERM):
//    a thread of the guard, woken by the signal, releases the keys the
//    engine holds down, switches their autorepeat back on, puts the
//    original keysyms back on the keycodes it bound, locks Caps Lock again
//    if typing unlocked it, and then lets the signal end the process as it
//    would have (it restores on a connection of its own, with xcb, which
//    is safe beside the engine's Xlib connection);
//  - SIGKILL, or a lost process: the original keysyms of the keycodes a
//    typing session may bind are written to a property of the root window
//    (the mark) before the first binding and removed once they are back; a
//    later session that finds the mark puts back what the killed one left.
//
// The engine makes every change inside a section() and ends it with the
// server having processed the change (XSync): the restoring thread waits
// for the section to end, so the record and the server agree, and nothing
// the engine sends after can undo the restoration (the process ends with
// the section still held by the restorer). A restoration that cannot
// start or finish within a few seconds (the server hangs) is given up, so
// that the signal still ends the process.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::helper {

// One keycode's keysyms in the core keymap.
struct KeymapRow {
  unsigned keycode = 0;
  std::vector<uint32_t> syms;
  bool operator==(const KeymapRow&) const = default;
};

// Name of the root-window property (type INTEGER, format 32) that holds the
// original rows of a typing session's keycodes while it may bind them.
inline constexpr const char* kKeymapMarkProperty = "_TOLVO_TYPING_ORIGINAL_KEYS";

// The mark's values: a version, then per row its keycode, its number of
// keysyms and the keysyms. decodeMark() gives the rows back, or nothing for
// values that are not such a mark.
std::vector<uint32_t> encodeMark(const std::vector<KeymapRow>& rows);
std::optional<std::vector<KeymapRow>> decodeMark(const std::vector<uint32_t>& values);

// Whether a row holds what the engine binds: one character keysym (Latin-1
// or Unicode), wherever the server repeats it, and nothing else. Repair
// puts back only rows that still look so, so a keymap loaded since the
// killed run is left alone.
bool looksBound(const std::vector<uint32_t>& syms);

// Name of the root-window property (type INTEGER, format 32) that lists
// the bindings a typing left in place on empty keycodes, for a window that
// may still translate its keys later: a version, then pairs of keycode and
// keysym. No mark to repair: the next typing that needs spare keycodes
// takes them over (a row that no longer holds its binding is dropped).
inline constexpr const char* kLeftBindingsProperty = "_TOLVO_TYPING_LEFT_BINDINGS";
std::vector<uint32_t> encodeLeftBindings(const std::vector<std::pair<unsigned, uint32_t>>& left);
std::optional<std::vector<std::pair<unsigned, uint32_t>>> decodeLeftBindings(
    const std::vector<uint32_t>& values);

// What the engine has changed at this moment, as the server has it.
struct KeyboardRecord {
  // DISPLAY of the connection the changes were made on.
  std::string display;
  // Keycodes the engine holds down with XTest.
  std::set<unsigned> heldKeys;
  // Keycodes whose autorepeat the engine switched off.
  std::set<unsigned> repeatSwitchedOff;
  // Original rows of keycodes that may be bound now.
  std::vector<KeymapRow> boundRows;
  // Whether the mark is on the root window.
  bool marked = false;
  // Whether typing unlocked Caps Lock.
  bool capsUnlocked = false;
  // Whether this process has an entry in the mark of held keys
  // (x11_key_marks.h).
  bool heldMarked = false;
};

class X11KeymapGuard {
 public:
  // The process's guard. The first call installs the signal handlers (a
  // signal whose disposition is "ignore" stays ignored) and starts the
  // restoring thread.
  static X11KeymapGuard& instance();

  class Section {
   public:
    KeyboardRecord& record;

   private:
    friend class X11KeymapGuard;
    Section(KeyboardRecord& r, std::mutex& m) : record(r), lock_(m) {}
    std::unique_lock<std::mutex> lock_;
  };

  // Exclusive access to the record, against the restoring thread. Keep it
  // short: a signal waits for it.
  Section section() { return Section(record_, mutex_); }

 private:
  X11KeymapGuard() = default;
  void watch(int wakeFd);
  void restore(const KeyboardRecord& record);

  // The restorer takes it with a bounded wait, so that a section stuck on
  // a hung X server cannot keep a signal from ending the process.
  std::mutex mutex_;
  KeyboardRecord record_;
};

}  // namespace tolvo::helper
