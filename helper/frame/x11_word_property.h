#pragma once
// Window properties of 32-bit words (type INTEGER, format 32): the marks
// and lists the helper keeps on the root window for the next process.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tolvo::helper {

// The property's words (at most `maxWords`); std::nullopt when it is absent
// or cannot be read, and no words when it holds something else (another
// type or format, or more than `maxWords`).
std::optional<std::vector<uint32_t>> readWordProperty(Display* display, Window window, Atom atom,
                                                      long maxWords);

// Sets the property to `words`; no words delete it.
void writeWordProperty(Display* display, Window window, Atom atom,
                       const std::vector<uint32_t>& words);

}  // namespace tolvo::helper
