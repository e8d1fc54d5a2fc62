// tolvo-helper: builds the Linux platform and runs the command table.

#include "helper/frame/dispatch.h"
#include "helper/hotkeys/x11_keyboard.h"

#include <cstdlib>

int main(int argc, char** argv) {
  tolvo::helper::LinuxSystemInfo system;
  tolvo::helper::X11KeyboardHook keyboardHook;
  tolvo::helper::X11LayoutTranslator layout;
  tolvo::helper::Platform platform{.system = system, .keyboardHook = keyboardHook, .layout = layout};
  tolvo::helper::dispatch(tolvo::helper::Args(argv, argv + argc), platform);
  std::exit(0);
}
