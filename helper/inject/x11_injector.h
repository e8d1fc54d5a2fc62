#pragma once
// The X11 injector: posts the keyboard services' events with XTest on the
// display named by DISPLAY.
//
// An event that carries text types exactly that text into the focused
// window on its key down (X11Typist), whatever its key code and flags; its
// key up posts nothing more. Any other event is posted as the X key of its
// virtual code (the key stream's keycode table); a code that no X key has
// is not posted. X events carry no flags of their own: the modifiers a
// receiving application sees are the modifier keys held, which postKey
// presses around the main key.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/x11_typist.h"

#include <memory>

namespace tolvo::helper {

class X11Injector final : public KeyInjector {
 public:
  // Opens the display on first use; false without a display offering XTEST.
  bool openSource() override;
  bool post(const KeyPost& event) override;

 private:
  std::unique_ptr<X11Typist> typist_;
};

}  // namespace tolvo::helper
