// tolvo-helper: builds the Linux platform and runs the command table.

#include "helper/context/atspi_accessibility.h"
#include "helper/frame/dispatch.h"
#include "helper/hotkeys/x11_keyboard.h"
#include "helper/inject/x11_injector.h"

#include <cstdlib>

int main(int argc, char** argv) {
  tolvo::helper::LinuxSystemInfo system;
  tolvo::helper::X11KeyboardHook keyboardHook;
  tolvo::helper::X11LayoutTranslator layout;
  tolvo::helper::X11Injector injector;
  tolvo::helper::X11Workspace workspace;
  tolvo::helper::AtspiAccessibility accessibility(workspace);
  tolvo::helper::PulseAudioHardware audio;
  tolvo::helper::LinuxSpeechServices speech;
  tolvo::helper::Platform platform{.system = system, .workspace = workspace, .accessibility = accessibility, .audio = audio, .keyboardHook = keyboardHook, .layout = layout, .injector = injector, .speech = speech};
  tolvo::helper::dispatch(tolvo::helper::Args(argv, argv + argc), platform);
  std::exit(0);
}
