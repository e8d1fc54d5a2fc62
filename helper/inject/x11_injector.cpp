#include "helper/inject/x11_injector.h"

#include "helper/hotkeys/x11_keycodes.h"

namespace tolvo::helper {

bool X11Injector::openSource() {
  if (!typist_) {
    typist_ = X11Typist::open();
    if (typist_) typist_->repairKeysOfGoneCommands();
  }
  return typist_ != nullptr;
}

void X11Injector::beginText(std::u16string_view text) {
  if (!typist_) return;
  typist_->begin(text);
  inText_ = true;
}

bool X11Injector::textStopped() { return inText_ && typist_->stopped(); }

TextOutcome X11Injector::endText() {
  if (!inText_) return {};
  inText_ = false;
  return typist_->end();
}

bool X11Injector::post(const KeyPost& event) {
  if (!typist_) return false;
  if (!event.text.empty()) {
    if (!event.keyDown) return true;
    if (!inText_) return typist_->type(event.text).fault == TextFault::none;
    typist_->typeNext(event.text.size());
    return !typist_->stopped();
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
