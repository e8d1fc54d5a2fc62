#pragma once
// Marks of the keys whose autorepeat a key stream switched off, so that a
// stream that ended without putting them back (SIGKILL, a lost process)
// can be repaired by the next one.
//
// Each stream keeps its mark in a root-window property of its own,
// kRepeatMarkPrefix followed by its process id (type INTEGER, format 32),
// from before it switches the first key's autorepeat off until it has put
// the last one back; there is no mark while it has switched nothing off.
// A stream starting up looks at every such mark: one whose owner is dead
// has its keys' autorepeat switched back on (but for keys that a living
// stream's mark holds) and is removed; the marks of living streams are
// left alone.
//
// The owner is named by its process id, the start time of that process
// and the machine's boot id, so that a process id used again by another
// process does not keep a dead stream's mark alive. A mark made on another
// machine (a remote display) cannot be judged from here and is left alone.
// (A stream in another process id namespace of this machine looks dead from
// here: its keys would repeat again while it still runs.)

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo::helper {

inline constexpr const char* kRepeatMarkPrefix = "_TOLVO_KEYS_AUTOREPEAT_";

struct RepeatMarkOwner {
  uint32_t pid = 0;
  // In clock ticks since boot (/proc/PID/stat).
  uint64_t startTime = 0;
  std::array<uint32_t, 4> bootId{};
  bool operator==(const RepeatMarkOwner&) const = default;
};

struct RepeatMark {
  RepeatMarkOwner owner;
  std::set<unsigned> keycodes;
};

// The property's values: a version, the owner (pid, start time in two
// words, boot id in four), then the X keycodes. decodeRepeatMark() gives
// the mark back, or nothing for values that are not one.
std::vector<uint32_t> encodeRepeatMark(const RepeatMark& mark);
std::optional<RepeatMark> decodeRepeatMark(const std::vector<uint32_t>& values);

// This process as an owner; its start time and boot id are zero where
// /proc does not tell them.
RepeatMarkOwner thisProcessAsOwner();

// Whether the owner may still run: false only when it ran on this boot of
// this machine and no process with its id and start time runs now.
bool repeatMarkOwnerMayRun(const RepeatMarkOwner& owner);

// Puts this process's mark on `root` with `keycodes` (removes it when
// empty). The request is queued on `display` before whatever follows it
// there; the caller syncs.
void writeRepeatMark(Display* display, Window root, const std::set<unsigned>& keycodes);

// Repairs the marks of dead owners as told above and waits until the
// server has done it.
void repairRepeatMarks(Display* display, Window root);

}  // namespace tolvo::helper
