// tolvo-helper: builds the Linux platform and runs the command table. The
// speech checks use a local whisper server when TOLVO_STT_URL names one,
// else pocketsphinx.

#include "helper/context/atspi_accessibility.h"
#include "helper/frame/dispatch.h"
#include "helper/hotkeys/x11_keyboard.h"
#include "helper/inject/x11_injector.h"
#include "helper/speech/linux_whisper_server_speech.h"

#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
  tolvo::helper::LinuxSystemInfo system;
  tolvo::helper::X11KeyboardHook keyboardHook;
  tolvo::helper::X11LayoutTranslator layout;
  tolvo::helper::X11Injector injector;
  tolvo::helper::X11Workspace workspace;
  tolvo::helper::AtspiAccessibility accessibility(workspace);
  tolvo::helper::PulseAudioHardware audio;
  tolvo::helper::LinuxSpeechServices pocketsphinx;
  std::optional<tolvo::helper::WhisperServerSpeechServices> whisper;
  if (auto server = tolvo::stt::WhisperServerConfig::fromEnvironment()) whisper.emplace(*server);
  tolvo::helper::SpeechServices& speech =
      whisper ? static_cast<tolvo::helper::SpeechServices&>(*whisper) : pocketsphinx;
  tolvo::helper::Platform platform{.system = system, .workspace = workspace, .accessibility = accessibility, .audio = audio, .keyboardHook = keyboardHook, .layout = layout, .injector = injector, .speech = speech};
  tolvo::helper::dispatch(tolvo::helper::Args(argv, argv + argc), platform);
  std::exit(0);
}
