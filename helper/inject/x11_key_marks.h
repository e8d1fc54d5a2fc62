#pragma once
// Marks of the keyboard state the injection engine changes for as long as
// a command runs, so that a command killed with SIGKILL (which the keymap
// guard cannot catch) leaves nothing behind for long: keys held down with
// XTest, keys whose autorepeat is switched off while they are held, Caps
// Lock unlocked while a text is typed.
//
// Every process that has such a change in force keeps an entry in one
// property of the root window (kHeldKeysMarkProperty), with its owner: the
// host, the process id and the process's start time. Entries are read,
// changed and written back under a server grab, so processes that change
// the property at once lose none of each other's entries. The next
// injection command puts back what the entries of dead owners on its own
// host say and removes them; entries of live owners, or of other hosts,
// stay as they are.

#include <cstdint>
#include <optional>
#include <set>
#include <sys/types.h>
#include <vector>

// Xlib's connection, without Xlib's macros in every includer.
typedef struct _XDisplay Display;

namespace tolvo::helper {

inline constexpr const char* kHeldKeysMarkProperty = "_TOLVO_HELD_KEYS";

// One process's entry.
struct HeldKeysMark {
  uint32_t host = 0;     // hostHash() of the owner's host
  uint32_t pid = 0;
  uint64_t started = 0;  // the owner's start time (clock ticks after boot)
  bool capsUnlocked = false;
  std::set<unsigned> heldKeys;
  std::set<unsigned> repeatSwitchedOff;
  bool operator==(const HeldKeysMark&) const = default;
  bool empty() const { return !capsUnlocked && heldKeys.empty() && repeatSwitchedOff.empty(); }
};

// The property's values (format 32): a version, then per entry host, pid,
// the start time in two halves, flags, the held keys and the keys without
// autorepeat, each list with its length first. decodeHeldMarks() gives the
// entries back, or nothing for values that are not such a mark.
std::vector<uint32_t> encodeHeldMarks(const std::vector<HeldKeysMark>& marks);
std::optional<std::vector<HeldKeysMark>> decodeHeldMarks(const std::vector<uint32_t>& values);

// A 32-bit hash of this machine's host name.
uint32_t hostHash();
// An entry of this process with no change in it.
HeldKeysMark thisProcessMark();
// Whether the owner of `mark` is known to be gone: on this host, and no
// process with its id and start time runs.
bool ownerIsGone(const HeldKeysMark& mark);

// `root`: the root window.
// Replaces this process's entry in the root window's mark with `mine`
// (removes it when `mine` is empty). Requests go out; the caller syncs.
void writeOwnHeldMark(Display* dpy, unsigned long root, const HeldKeysMark& mine);

// Puts back what the entries of gone owners say (releases their keys,
// switches their autorepeat back on, locks Caps Lock again) and removes
// them. Returns how many entries it repaired.
size_t repairHeldMarksOfGoneOwners(Display* dpy, unsigned long root);

}  // namespace tolvo::helper
