#pragma once
// Key naming: the stable name the key stream gives each virtual key code,
// and the modifier tables the event callback uses.
//
// Names of layout-independent keys come from a fixed table; keys that type
// punctuation are named by that character ("Comma"); keys that type a
// letter or a digit on the current layout are named by it ("A", "7"; full
// Unicode upper case); everything else is "Key" followed by the code.

#include "helper/hotkeys/keyboard_services.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tolvo::helper {

// Fixed names of the 62 layout-independent keys ("Enter", "AltRight", ...).
const std::map<int64_t, std::string>& specialNames();
// Names of the 12 punctuation characters ("," -> "Comma", "§" ->
// "IntlBackslash"), keyed by the UTF-8 text of the character.
const std::map<std::string, std::string>& punctNames();
// Modifier key code -> the flag bit that tells whether that very key is down
// (device-dependent bits; Caps Lock's lock bit; Fn's flag).
const std::map<int64_t, uint64_t>& deviceBits();
// The ten modifier key codes, 54 to 63.
const std::set<int64_t>& modifierCodes();

// The text `keyCode` types on the current layout without modifiers, or
// absent (see LayoutTranslator::textFor).
std::optional<std::string> charFor(LayoutTranslator& layout, uint16_t keyCode);

// The naming cache of one key stream. Not thread-safe: the event callback's
// thread is its only user.
class KeyNaming {
 public:
  explicit KeyNaming(LayoutTranslator& layout) : layout_(layout) {}

  // The name of `code`, never empty. A code outside specialNames is named
  // once, from the layout of that moment, and keeps that name for the life
  // of this object.
  std::string canonicalName(int64_t code);

 private:
  LayoutTranslator& layout_;
  std::map<int64_t, std::string> nameCache_;
};

// The name that `text` (one key's output) gives, or absent when the
// fallback "Key<code>" applies: `text` must be exactly one user-perceived
// character that is punctuation of punctNames, contains a letter or mark
// (named by its full upper case), or contains a decimal digit.
std::optional<std::string> nameForText(const std::string& text);

}  // namespace tolvo::helper
