// tolvo-helper: builds the Linux platform of the session and runs the
// command table. The speech checks use the engine linux_speech_services.h
// chooses.

#include "helper/context/atspi_accessibility.h"
#include "helper/context/wayland_workspace.h"
#include "helper/frame/atspi_workspace.h"
#include "helper/frame/dispatch.h"
#include "helper/frame/linux_wayland_probe.h"
#include "helper/frame/session.h"
#include "helper/frame/uinput_system_info.h"
#include "helper/frame/wayland_system_info.h"
#include "helper/hotkeys/evdev_keyboard_hook.h"
#include "helper/hotkeys/sway_keyboard_hook.h"
#include "helper/hotkeys/x11_keyboard.h"
#include "helper/inject/uinput_injector.h"
#include "helper/inject/wayland_injector.h"
#include "helper/inject/x11_injector.h"
#include "helper/speech/linux_speech_services.h"

#include "common/model_heap.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace tolvo::helper;

// The backends that depend on the desktop session.
struct SessionBackends {
  std::unique_ptr<SystemInfo> system;
  std::unique_ptr<SystemInfo> hinted;
  std::vector<std::unique_ptr<Workspace>> parts;  // what `workspace` asks
  std::unique_ptr<Workspace> workspace;
  std::unique_ptr<KeyboardHook> keyboardHook;
  std::unique_ptr<LayoutTranslator> layout;
  std::unique_ptr<KeyInjector> injector;
};

SessionBackends sessionBackends(DesktopSession session) {
  SessionBackends b;
  if (session == DesktopSession::devices) {
    b.system = std::make_unique<UinputSystemInfo>();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
      // GNOME and KDE name their focused window to no other program:
      // their applications tell the accessibility bus which is active.
      b.parts.push_back(std::make_unique<WaylandWorkspace>());
      b.parts.push_back(std::make_unique<AtspiWorkspace>());
      b.workspace = std::make_unique<FallbackWorkspace>(*b.parts[0], *b.parts[1]);
    } else {
      b.workspace = std::make_unique<X11Workspace>();
    }
    b.keyboardHook = std::make_unique<EvdevKeyboardHook>(std::getenv);
    b.layout = std::make_unique<UinputLayoutTranslator>(std::getenv);
    b.injector = std::make_unique<UinputInjector>(std::getenv);
    return b;
  }
  if (session == DesktopSession::wayland) {
    b.system = std::make_unique<WaylandSystemInfo>();
    b.workspace = std::make_unique<WaylandWorkspace>();
    b.keyboardHook = std::make_unique<SwayKeyboardHook>();
    b.layout = std::make_unique<WaylandLayoutTranslator>();
    b.injector = std::make_unique<WaylandInjector>();
    return b;
  }
  b.system = std::make_unique<LinuxSystemInfo>();
  if (session == DesktopSession::none) {
    b.hinted = std::make_unique<HintedSystemInfo>(*b.system, kNoSessionHint);
  }
  b.workspace = std::make_unique<X11Workspace>();
  b.keyboardHook = std::make_unique<X11KeyboardHook>();
  b.layout = std::make_unique<X11LayoutTranslator>();
  b.injector = std::make_unique<X11Injector>();
  return b;
}

void onBrokenPipe(int) {}

// A broken pipe is an error of the write that met it, not the end of the
// process, until a backend installs its own handling (the key stream and
// the typing guard end the process on it, after putting the keyboard
// back): a write to an X connection that the server dropped while it was
// being opened then becomes the backend's failure line. A handler rather
// than SIG_IGN, so that those backends still take the signal over, and a
// SIGPIPE the host set to be ignored stays ignored.
void catchBrokenPipe() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = onBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  catchBrokenPipe();
  // The speech checks load a model: the heap settings for it
  // (model_heap.h).
  if (argc > 1 && (std::strcmp(argv[1], "speech") == 0 || std::strcmp(argv[1], "probe-speech") == 0))
    tolvo::useModelHeap();
  DesktopSession kind = desktopSession([](const char* name) { return std::getenv(name); });
  // A Wayland compositor without the virtual keyboard (GNOME, KDE) is
  // reached through the kernel's input devices instead.
  if (kind == DesktopSession::wayland && waylandOffersVirtualKeyboard() == false) {
    kind = DesktopSession::devices;
  }
  SessionBackends session = sessionBackends(kind);
  AtspiAccessibility accessibility(*session.workspace);
  PulseAudioHardware audio;
  const std::unique_ptr<SpeechServices> speech = linuxSpeechServices();
  Platform platform{.system = session.hinted ? *session.hinted : *session.system,
                    .workspace = *session.workspace,
                    .accessibility = accessibility,
                    .audio = audio,
                    .keyboardHook = *session.keyboardHook,
                    .layout = *session.layout,
                    .injector = *session.injector,
                    .speech = *speech};
  dispatch(Args(argv, argv + argc), platform);
  std::exit(0);
}
