#pragma once
// Texts of many distinct characters for the typing tests: runs of
// consecutive code points of the Basic Multilingual Plane, beyond ASCII.

#include <string>

namespace tolvo::test {

// The UTF-8 bytes of `c` (U+0080 to U+FFFF).
inline std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// `count` distinct characters from `first` on.
inline std::string runOf(char32_t first, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += utf8(first + static_cast<char32_t>(i));
  return out;
}

}  // namespace tolvo::test
