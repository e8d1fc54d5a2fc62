#pragma once
// "context" and "selection": the text the user is typing into, read from
// the focused element through the accessibility service.
//
//   context   -> {"app":...,"selected":...,"before":...,"after":...}
//   selection -> {"selected":...}
//
// Exactly one answer line, written through emitOnce(), and exit status 0 in
// every case: not trusted, nothing focused, a password field, failing reads
// or the watchdog's budget running out all give empty strings, never an
// error line. Call on the main thread only.

#include "helper/context/accessibility.h"
#include "helper/context/frontmost.h"
#include "helper/frame/output.h"
#include "helper/frame/system_info.h"

namespace tolvo::helper {

// The answer with every value "": what the watchdog writes, and the answer
// when there is nothing to read.
Answer contextFallback(bool full);

// Reads the answer without writing it; the two notices ("context:
// Accessibility permission is off", "context: no focused element") go to
// standard error. Starts no watchdog.
Answer contextAnswer(bool full, SystemInfo& system, Accessibility& ax, Workspace& workspace);

// Starts the watchdog with the fallback answer, reads the answer and writes
// it with emitOnce(). Returns unless the watchdog ended the process first.
void contextCommand(bool full, SystemInfo& system, Accessibility& ax, Workspace& workspace);

}  // namespace tolvo::helper
