#include "helper/hotkeys/key_tap.h"

#include <unistd.h>

#include <string>

namespace tolvo::helper {

bool SwallowSet::contains(int64_t code) const {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_.count(code) != 0;
}

void SwallowSet::replace(std::set<int64_t> codes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    codes_.swap(codes);
  }
  // `codes` now holds the old set and is freed here, outside the lock.
}

std::set<int64_t> SwallowSet::current() const {
  std::lock_guard<std::mutex> guard(lock_);
  return codes_;
}

KeyTap::KeyTap(KeyboardHook& hook, LayoutTranslator& layout, const SwallowSet& swallow,
               LineSink lines, NoticeSink notices)
    : hook_(hook),
      naming_(layout),
      swallow_(swallow),
      lines_(std::move(lines)),
      notices_(std::move(notices)) {}

void KeyTap::writeNotice(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

Disposition KeyTap::onEvent(const KeyEvent& event) {
  const uint32_t t = event.type;
  if (t == kEventTapDisabledByTimeout || t == kEventTapDisabledByUserInput) {
    hook_.enable();
    notices_(t == kEventTapDisabledByTimeout ? "tap re-enabled after timeout"
                                             : "tap re-enabled after user input");
    return Disposition::pass;
  }
  const int64_t c = event.keyCode;
  const uint64_t f = event.flags;
  bool down;
  bool mod;
  if (t == kEventFlagsChanged) {
    const auto bit = deviceBits().find(c);
    const auto stored = modifierDown_.find(c);
    if (bit != deviceBits().end()) {
      down = (f & bit->second) != 0;
    } else {
      down = stored == modifierDown_.end() ? true : !stored->second;
    }
    if (stored != modifierDown_.end() && stored->second == down) return Disposition::pass;
    modifierDown_[c] = down;
    mod = true;
  } else if (t == kEventKeyDown || t == kEventKeyUp) {
    if (t == kEventKeyDown && event.autorepeat != 0) return Disposition::pass;
    down = t == kEventKeyDown;
    mod = modifierCodes().count(c) != 0;
  } else {
    return Disposition::pass;
  }
  lines_(Answer{{"type", down ? "down" : "up"},
                {"code", c},
                {"key", naming_.canonicalName(c)},
                {"mod", mod},
                {"ctrl", (f & kFlagMaskControl) != 0},
                {"alt", (f & kFlagMaskAlternate) != 0},
                {"shift", (f & kFlagMaskShift) != 0},
                {"meta", (f & kFlagMaskCommand) != 0},
                {"fn", (f & kFlagMaskSecondaryFn) != 0}});
  return swallow_.contains(c) ? Disposition::drop : Disposition::pass;
}

void KeyTap::watchdog() {
  if (hook_.isEnabled()) return;
  hook_.enable();
  notices_("watchdog re-enabled the tap");
}

}  // namespace tolvo::helper
