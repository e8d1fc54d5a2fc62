#pragma once
// UTF-8 repair and trimming shared by the writers, the line readers and
// the programs' input handling.

#include <string>
#include <string_view>

namespace tolvo {

// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD
// (one replacement per maximal ill-formed subpart, as Unicode recommends).
// Well-formed input comes back unchanged. Thread-safe.
std::string repairUtf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `text` without leading and trailing white space and line breaks: the
// Unicode separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085. Ill-formed
// bytes count as text. Thread-safe.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// `text` without leading and trailing space separators (Zs) and tabs; line
// breaks stay. Ill-formed bytes count as text. Thread-safe.
std::string_view trimSpacesAndTabs(std::string_view text);

}  // namespace tolvo
