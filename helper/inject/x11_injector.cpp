#include "helper/inject/x11_injector.h"

#include "helper/hotkeys/x11_keycodes.h"

#include <unicode/utf16.h>

#include <string>

namespace tolvo::helper {

namespace {

// Code points of UTF-16 units; a lone surrogate becomes U+FFFD.
std::u32string codePointsOf(const std::u16string& units) {
  std::u32string out;
  const int32_t length = static_cast<int32_t>(units.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    out.push_back(U_IS_SURROGATE(c) ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

bool X11Injector::openSource() {
  if (!typist_) typist_ = X11Typist::open();
  return typist_ != nullptr;
}

bool X11Injector::post(const KeyPost& event) {
  if (!typist_) return false;
  if (!event.text.empty()) {
    if (event.keyDown) typist_->type(codePointsOf(event.text));
    return true;
  }
  const auto keycode = xKeycodeForVirtualCode(event.keyCode);
  if (!keycode) return false;
  if (event.flags && event.keyDown) typist_->releaseModifiersExcept(held_);
  typist_->key(*keycode, event.keyDown);
  if (event.keyDown) {
    held_.insert(*keycode);
  } else {
    held_.erase(*keycode);
  }
  return true;
}

}  // namespace tolvo::helper
