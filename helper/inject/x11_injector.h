#pragma once
// The X11 injector: posts the keyboard services' events with XTest on the
// display named by DISPLAY.
//
// An event that carries text types exactly that text into the focused
// window on its key down (X11Typist), whatever its key code and flags; its
// key up posts nothing more. Between beginText() and endText() the events'
// texts are the pieces of one typing session, which binds spare keys for
// the whole text and says at the end whether it arrived; a text event
// outside a session is a session of its own, and post() is false when its
// text did not arrive. Any other event is posted as the X key of its
// virtual code (the key stream's keycode table); a code that no X key has
// is not posted. X events carry no flags of their own: before a key down
// that has flags, every modifier key held down that this injector did not
// press is released for the applications (as typing does), so the
// modifiers they see are the ones postKey presses around the main key. An
// event without flags leaves the keyboard's state as it is.

#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/x11_typist.h"

#include <chrono>
#include <memory>
#include <set>

namespace tolvo::helper {

// No pause between a text's chunks: each chunk's keys go to the server in
// one run, and X queues them for the focused client, which takes them in
// order however far behind it is. What must be waited for (a binding the
// client has not yet taken, the whole text before the answer) the typist
// waits for with its pings, so a client that falls behind sets the pace
// itself. Measured exact in every run of ASCII and mixed texts on the us,
// de, fr and ru layouts, into an Xlib window and a GTK 3 entry, also with
// every core of the session busy (bench/typing/README.md).
inline constexpr std::chrono::microseconds kX11ChunkPause{0};

class X11Injector final : public KeyInjector {
 public:
  // Opens the display on first use; false without a display offering XTEST.
  bool openSource() override;
  bool post(const KeyPost& event) override;
  void beginText(std::u16string_view text) override;
  bool textStopped() override;
  TextOutcome endText() override;
  std::chrono::microseconds chunkPause() const override { return kX11ChunkPause; }

 private:
  std::unique_ptr<X11Typist> typist_;
  bool inText_ = false;
  // X keycodes this injector holds down.
  std::set<unsigned> held_;
};

}  // namespace tolvo::helper
