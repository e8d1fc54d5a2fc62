#pragma once
// The "keys" command: the key stream and its control loop.
//
// keys() checks trust, installs the hook, starts the control loop on its
// own thread, queues {"type":"ready","backend":"cgevent"} (with
// "keys":"bound" added when the hook sees the swallowed keys only) and runs
// the hook's loop (the event callback and the 2-second tap watchdog) on the
// calling thread. The process ends from the control loop, with status 0,
// on "quit" or at the end of standard input, after every line queued so far
// has been written.

#include "helper/frame/output.h"
#include "helper/frame/platform.h"
#include "helper/hotkeys/key_tap.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::helper {

inline constexpr std::chrono::milliseconds kTapWatchdogInterval{2000};

// The longest control line read (the line feed not counted). The longest
// real command, "swallow" with every key code, is a few hundred bytes; a
// longer line is skipped whole with kOverlongLineNotice on standard error,
// so that a runaway host cannot make the stream hold its line in memory.
inline constexpr size_t kMaxControlLineBytes = 1 << 20;
inline constexpr std::string_view kOverlongLineNotice =
    "control line longer than 1 MiB skipped";

// Words of a control line: split at the space character only; runs of
// spaces and spaces at either end make no empty words.
std::vector<std::string> controlWords(std::string_view line);

// A "swallow" argument as a signed 64-bit decimal integer (an optional "+"
// or "-", then digits, nothing else); absent when it does not read or is
// out of range.
std::optional<int64_t> parseCode(std::string_view word);

enum class ControlResult { carryOn, quit };

// Runs one control line (one trailing carriage return, of a CR LF line
// end, is not part of it): "swallow" replaces `swallow` (and the hook's
// grabs) with the valid non-negative codes given and replies; "ping"
// replies "pong"; "quit" asks for the end; anything else does nothing.
// Replies go to `lines`.
ControlResult controlCommand(std::string_view line, SwallowSet& swallow, KeyboardHook& hook,
                             const KeyTap::LineSink& lines = emitAsync);

// Reads control lines from `fd` (at most kMaxControlLineBytes each) until
// "quit" or the end of input, then
// undoes the hook's changes, writes every queued line and ends the process
// with status 0. Never returns.
[[noreturn]] void keysStdinLoop(int fd, SwallowSet& swallow, KeyboardHook& hook);

// The "keys" command on the platform's services. Returns only if the
// hook's loop stops.
void keys(Platform& platform);
void keys(SystemInfo& system, KeyboardHook& hook, LayoutTranslator& layout);

}  // namespace tolvo::helper
