#include "helper/hotkeys/key_naming.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace tolvo::helper {

// The tables are never destroyed: the event callback may still read them
// while another thread ends the process.
const std::map<int64_t, std::string>& specialNames() {
  static const auto* table = new std::map<int64_t, std::string>{
      {36, "Enter"},         {48, "Tab"},           {49, "Space"},
      {51, "Backspace"},     {53, "Escape"},        {54, "MetaRight"},
      {55, "MetaLeft"},      {56, "ShiftLeft"},     {57, "CapsLock"},
      {58, "AltLeft"},       {59, "ControlLeft"},   {60, "ShiftRight"},
      {61, "AltRight"},      {62, "ControlRight"},  {63, "Fn"},
      {64, "F17"},           {65, "NumpadDecimal"}, {67, "NumpadMultiply"},
      {69, "NumpadAdd"},     {71, "NumLock"},       {75, "NumpadDivide"},
      {76, "NumpadEnter"},   {78, "NumpadSubtract"}, {79, "F18"},
      {80, "F19"},           {81, "NumpadEqual"},   {82, "Numpad0"},
      {83, "Numpad1"},       {84, "Numpad2"},       {85, "Numpad3"},
      {86, "Numpad4"},       {87, "Numpad5"},       {88, "Numpad6"},
      {89, "Numpad7"},       {90, "F20"},           {91, "Numpad8"},
      {92, "Numpad9"},       {96, "F5"},            {97, "F6"},
      {98, "F7"},            {99, "F3"},            {100, "F8"},
      {101, "F9"},           {103, "F11"},          {105, "F13"},
      {107, "F14"},          {109, "F10"},          {111, "F12"},
      {113, "F15"},          {114, "Insert"},       {115, "Home"},
      {116, "PageUp"},       {117, "Delete"},       {118, "F4"},
      {119, "End"},          {120, "F2"},           {121, "PageDown"},
      {122, "F1"},           {123, "ArrowLeft"},    {124, "ArrowRight"},
      {125, "ArrowDown"},    {126, "ArrowUp"},
  };
  return *table;
}

const std::map<std::string, std::string>& punctNames() {
  static const auto* table = new std::map<std::string, std::string>{
      {",", "Comma"},        {".", "Period"},       {"/", "Slash"},
      {";", "Semicolon"},    {"'", "Quote"},        {"[", "BracketLeft"},
      {"]", "BracketRight"}, {"\\", "Backslash"},   {"-", "Minus"},
      {"=", "Equal"},        {"`", "Backquote"},    {"\u00A7", "IntlBackslash"},
  };
  return *table;
}

const std::map<int64_t, uint64_t>& deviceBits() {
  static const auto* table = new std::map<int64_t, uint64_t>{
      {59, 0x1},  {56, 0x2},    {60, 0x4},     {55, 0x8},      {54, 0x10},
      {58, 0x20}, {61, 0x40},   {62, 0x2000},  {57, 0x10000},  {63, 0x800000},
  };
  return *table;
}

const std::set<int64_t>& modifierCodes() {
  static const auto* codes = new std::set<int64_t>{54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  return *codes;
}

std::optional<std::string> charFor(LayoutTranslator& layout, uint16_t keyCode) {
  auto text = layout.textFor(keyCode);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

namespace {

constexpr uint32_t kLetterOrMark = U_GC_L_MASK | U_GC_M_MASK;

// Whether `text` is exactly one grapheme cluster.
bool isOneCharacter(const icu::UnicodeString& text) {
  if (text.isEmpty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return false;
  it->setText(text);
  it->first();
  return it->next() == text.length();
}

}  // namespace

std::optional<std::string> nameForText(const std::string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  if (!isOneCharacter(u)) return std::nullopt;
  if (const auto it = punctNames().find(text); it != punctNames().end()) return it->second;
  bool letter = false, digit = false;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (U_GET_GC_MASK(c) & kLetterOrMark) letter = true;
    if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) digit = true;
    i += U16_LENGTH(c);
  }
  if (letter) {
    icu::UnicodeString upper = u;
    upper.toUpper(icu::Locale::getRoot());
    std::string out;
    upper.toUTF8String(out);
    return out;
  }
  if (digit) return text;
  return std::nullopt;
}

std::string KeyNaming::canonicalName(int64_t code) {
  if (const auto it = specialNames().find(code); it != specialNames().end()) return it->second;
  if (const auto it = nameCache_.find(code); it != nameCache_.end()) return it->second;
  std::string name = "Key" + std::to_string(code);
  if (code >= 0 && code <= UINT16_MAX) {
    if (const auto text = charFor(layout_, static_cast<uint16_t>(code))) {
      if (auto named = nameForText(*text)) name = std::move(*named);
    }
  }
  nameCache_.emplace(code, name);
  return name;
}

}  // namespace tolvo::helper
