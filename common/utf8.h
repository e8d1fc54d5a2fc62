#pragma once
// UTF-8 repair shared by the writers and the line readers.

#include <string>
#include <string_view>

namespace tolvo {

// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD
// (one replacement per maximal ill-formed subpart, as Unicode recommends).
// Well-formed input comes back unchanged. Thread-safe.
std::string repairUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace tolvo
