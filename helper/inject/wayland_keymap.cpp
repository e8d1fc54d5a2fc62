#include "helper/inject/wayland_keymap.h"

#include "helper/hotkeys/keyboard_services.h"
#include "helper/hotkeys/x11_keycodes.h"
#include "helper/inject/xkb_handles.h"

#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace tolvo::helper {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kHighestCodePoint = 0x10FFFF;
// Keysyms 0x1000000 + code point stand for any Unicode character.
constexpr xkb_keysym_t kUnicodeKeysymBase = 0x1000000;
constexpr int64_t kHighestVirtualCode = 127;


bool isCodePoint(char32_t c) { return c <= kHighestCodePoint && (c < 0xD800 || c > 0xDFFF); }

// A keysym that types exactly `c`.
xkb_keysym_t keysymOf(char32_t c) {
  const xkb_keysym_t legacy = xkb_utf32_to_keysym(c);
  if (legacy != XKB_KEY_NoSymbol && xkb_keysym_to_utf32(legacy) == c) return legacy;
  return kUnicodeKeysymBase + c;
}

std::string keysymName(xkb_keysym_t sym) {
  char name[64];
  if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) {
    std::snprintf(name, sizeof name, "0x%08x", sym);
  }
  return name;
}

}  // namespace

struct VirtualKeymap::State {
  XkbContextPtr context;
  // evdev code -> keysym of the US keys (their first level).
  std::map<uint32_t, xkb_keysym_t> base;
  // keysym -> evdev code of the US keys, lowest code first.
  std::map<xkb_keysym_t, uint32_t> baseKeyOf;
  // Spare evdev codes, in the order they are handed out.
  std::vector<uint32_t> spare;
  // Characters on spare keys: code point -> evdev code, and back.
  std::map<char32_t, uint32_t> extra;
  std::map<uint32_t, char32_t> extraOn;
  size_t nextSpare = 0;
  uint32_t returnKey = 0;
  uint32_t tabKey = 0;
  bool afterCarriageReturn = false;
  // Modifier masks by virtual code of the modifier keys.
  std::map<int64_t, uint32_t> modifierKeys;
  uint32_t shiftMask = 0, controlMask = 0, altMask = 0, superMask = 0, lockMask = 0;
  XkbKeymapPtr compiled;
  std::string layoutName;

  std::string source() const {
    std::ostringstream out;
    out << "xkb_keymap {\n";
    out << "xkb_keycodes \"tolvo\" {\n minimum = 8;\n maximum = " << kHighestXkbKeycode << ";\n";
    auto keycodeLine = [&](uint32_t evdev) {
      const uint32_t kc = evdev + kEvdevToXkbOffset;
      out << " <I" << kc << "> = " << kc << ";\n";
    };
    for (const auto& [evdev, sym] : base) keycodeLine(evdev);
    for (const auto& [evdev, c] : extraOn) keycodeLine(evdev);
    out << "};\n";
    out << "xkb_types \"tolvo\" { include \"complete\" };\n";
    out << "xkb_compat \"tolvo\" { include \"complete\" };\n";
    out << "xkb_symbols \"tolvo\" {\n name[Group1] = \"" << layoutName << "\";\n";
    std::map<std::string, std::vector<uint32_t>> modmap;
    for (const auto& [evdev, sym] : base) {
      out << " key <I" << evdev + kEvdevToXkbOffset << "> { repeat = No, [ " << keysymName(sym)
          << " ] };\n";
      const char* mod = nullptr;
      switch (sym) {
        case XKB_KEY_Shift_L: case XKB_KEY_Shift_R: mod = "Shift"; break;
        case XKB_KEY_Control_L: case XKB_KEY_Control_R: mod = "Control"; break;
        case XKB_KEY_Alt_L: case XKB_KEY_Alt_R: mod = "Mod1"; break;
        case XKB_KEY_Super_L: case XKB_KEY_Super_R: mod = "Mod4"; break;
        case XKB_KEY_Caps_Lock: mod = "Lock"; break;
        default: break;
      }
      if (mod) modmap[mod].push_back(evdev);
    }
    for (const auto& [evdev, c] : extraOn) {
      out << " key <I" << evdev + kEvdevToXkbOffset << "> { repeat = No, [ "
          << keysymName(keysymOf(c)) << " ] };\n";
    }
    for (const auto& [mod, keys] : modmap) {
      out << " modifier_map " << mod << " {";
      for (size_t i = 0; i < keys.size(); ++i) {
        out << (i ? ", " : " ") << "<I" << keys[i] + kEvdevToXkbOffset << ">";
      }
      out << " };\n";
    }
    out << "};\n};\n";
    return out.str();
  }

  bool compile() {
    const std::string text = source();
    compiled.reset(xkb_keymap_new_from_string(context.get(), text.c_str(),
                                              XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
    return compiled != nullptr;
  }

  // The key for `c`, giving it a spare key when it has none; never one of
  // a character in `keep`. Absent when every spare key holds one of those.
  std::optional<uint32_t> keyFor(char32_t c, const std::set<char32_t>& keep, bool& changed) {
    if (const auto it = baseKeyOf.find(keysymOf(c)); it != baseKeyOf.end()) return it->second;
    if (const auto it = extra.find(c); it != extra.end()) return it->second;
    // Round robin over the spare keys: the key given out longest ago is
    // the one least likely to belong to the text being typed.
    for (size_t tried = 0; tried < spare.size(); ++tried) {
      const uint32_t evdev = spare[nextSpare];
      nextSpare = (nextSpare + 1) % spare.size();
      if (const auto old = extraOn.find(evdev); old != extraOn.end()) {
        if (keep.count(old->second)) continue;
        extra.erase(old->second);
        extraOn.erase(old);
      }
      extra[c] = evdev;
      extraOn[evdev] = c;
      changed = true;
      return evdev;
    }
    return std::nullopt;
  }
};

VirtualKeymap::VirtualKeymap(std::unique_ptr<State> state) : s_(std::move(state)) {}
VirtualKeymap::~VirtualKeymap() = default;

std::unique_ptr<VirtualKeymap> VirtualKeymap::create() {
  auto s = std::make_unique<State>();
  s->layoutName = "Tolvo " + std::to_string(::getpid());
  s->context.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!s->context) return nullptr;
  const xkb_rule_names us{"evdev", "pc105", "us", "", ""};
  XkbKeymapPtr layout(
      xkb_keymap_new_from_names(s->context.get(), &us, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!layout) return nullptr;
  std::set<uint32_t> used;
  for (int64_t code = 0; code <= kHighestVirtualCode; ++code) {
    const auto x = xKeycodeForVirtualCode(code);
    if (!x || *x > kHighestXkbKeycode) continue;
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(layout.get(), *x, 0, 0, &syms) < 1) continue;
    const uint32_t evdev = *x - kEvdevToXkbOffset;
    s->base[evdev] = syms[0];
    s->baseKeyOf.emplace(syms[0], evdev);
    used.insert(evdev);
  }
  // evdev 0 is KEY_RESERVED, which clients ignore.
  for (uint32_t evdev = 1; evdev + kEvdevToXkbOffset <= kHighestXkbKeycode; ++evdev) {
    if (!used.count(evdev)) s->spare.push_back(evdev);
  }
  const auto returnKey = s->baseKeyOf.find(XKB_KEY_Return);
  const auto tabKey = s->baseKeyOf.find(XKB_KEY_Tab);
  if (returnKey == s->baseKeyOf.end() || tabKey == s->baseKeyOf.end()) return nullptr;
  s->returnKey = returnKey->second;
  s->tabKey = tabKey->second;
  if (!s->compile()) return nullptr;
  auto bit = [&](const char* name) -> uint32_t {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(s->compiled.get(), name);
    return i == XKB_MOD_INVALID ? 0 : (1u << i);
  };
  s->shiftMask = bit(XKB_MOD_NAME_SHIFT);
  s->controlMask = bit(XKB_MOD_NAME_CTRL);
  s->altMask = bit(XKB_MOD_NAME_ALT);
  s->superMask = bit(XKB_MOD_NAME_LOGO);
  s->lockMask = bit(XKB_MOD_NAME_CAPS);
  s->modifierKeys = {{56, s->shiftMask},   {60, s->shiftMask}, {59, s->controlMask},
                     {62, s->controlMask}, {58, s->altMask},   {61, s->altMask},
                     {55, s->superMask},   {54, s->superMask}, {57, s->lockMask}};
  return std::unique_ptr<VirtualKeymap>(new VirtualKeymap(std::move(s)));
}

std::optional<std::vector<uint32_t>> VirtualKeymap::keysFor(std::u32string_view text,
                                                            bool& changed) {
  std::vector<uint32_t> keys;
  // The characters of this call keep their keys until it is done: the
  // keymap of this moment must type all of them.
  std::set<char32_t> needed;
  bool refused = false;
  for (char32_t c : text) {
    if (!isCodePoint(c)) c = kReplacement;
    const bool lineFeedAfterReturn = c == '\n' && s_->afterCarriageReturn;
    s_->afterCarriageReturn = c == '\r';
    if (lineFeedAfterReturn) continue;  // CR LF is one line break
    if (c == '\n' || c == '\r') {
      keys.push_back(s_->returnKey);
      continue;
    }
    if (c == '\t') {
      keys.push_back(s_->tabKey);
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) continue;
    needed.insert(c);
    const auto key = s_->keyFor(c, needed, changed);
    if (!key) {
      refused = true;
      break;
    }
    keys.push_back(*key);
  }
  if (changed) s_->compile();
  if (refused) return std::nullopt;
  return keys;
}

bool VirtualKeymap::needsSpareKey(char32_t c) const {
  if (!isCodePoint(c)) c = kReplacement;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  return !s_->baseKeyOf.count(keysymOf(c));
}

bool VirtualKeymap::hasKeysFor(std::u32string_view text) const {
  for (char32_t c : text) {
    if (!isCodePoint(c)) c = kReplacement;
    if (needsSpareKey(c) && !s_->extra.count(c)) return false;
  }
  return true;
}

size_t VirtualKeymap::reserve(std::u32string_view text, bool& changed) {
  std::set<char32_t> kept;
  size_t i = 0;
  for (; i < text.size() && i < kReserveLookahead; ++i) {
    char32_t c = text[i];
    if (!isCodePoint(c)) c = kReplacement;
    if (!needsSpareKey(c) || kept.count(c)) continue;
    if (kept.size() == s_->spare.size()) break;
    kept.insert(c);
    // Fewer characters are kept than there are keys, c among them without
    // one: a key is found.
    s_->keyFor(c, kept, changed);
  }
  if (changed) s_->compile();
  return i;
}

std::string VirtualKeymap::text() const {
  if (!s_->compiled) return {};
  char* written = xkb_keymap_get_as_string(s_->compiled.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!written) return {};
  std::string out(written);
  std::free(written);
  return out;
}

std::optional<uint32_t> VirtualKeymap::keyForVirtualCode(int64_t code) const {
  const auto x = xKeycodeForVirtualCode(code);
  if (!x || *x > kHighestXkbKeycode) return std::nullopt;
  const uint32_t evdev = *x - kEvdevToXkbOffset;
  if (!s_->base.count(evdev)) return std::nullopt;
  return evdev;
}

std::optional<std::string> VirtualKeymap::textForVirtualCode(int64_t code) const {
  const auto key = keyForVirtualCode(code);
  if (!key) return std::nullopt;
  char utf8[16];
  const int n = xkb_keysym_to_utf8(s_->base.at(*key), utf8, sizeof utf8);
  if (n <= 1) return std::nullopt;
  return std::string(utf8);
}

uint32_t VirtualKeymap::modifierMask(uint64_t flags) const {
  uint32_t mask = 0;
  if (flags & kFlagMaskShift) mask |= s_->shiftMask;
  if (flags & kFlagMaskControl) mask |= s_->controlMask;
  if (flags & kFlagMaskAlternate) mask |= s_->altMask;
  if (flags & kFlagMaskCommand) mask |= s_->superMask;
  return mask;
}

uint32_t VirtualKeymap::modifierMaskOfKey(int64_t code) const {
  const auto it = s_->modifierKeys.find(code);
  return it == s_->modifierKeys.end() ? 0 : it->second;
}

size_t VirtualKeymap::spareKeys() const { return s_->spare.size(); }

const std::string& VirtualKeymap::layoutName() const { return s_->layoutName; }

}  // namespace tolvo::helper
