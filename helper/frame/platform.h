#pragma once
// The platform services of one tolvo-helper run. main.cpp fills it with the
// Linux backends; test builds fill it with scripted fakes. The command
// logic only ever sees these interfaces.

#include "helper/context/accessibility.h"
#include "helper/context/frontmost.h"
#include "helper/frame/system_info.h"
#include "helper/hotkeys/keyboard_services.h"
#include "helper/mute/audio_hardware.h"
#include "helper/speech/speech_recognizer.h"

namespace tolvo::helper {

struct Platform {
  SystemInfo& system;
  Workspace& workspace;
  Accessibility& accessibility;
  AudioHardware& audio;
  KeyboardHook& keyboardHook;
  LayoutTranslator& layout;
  KeyInjector& injector;
  SpeechServices& speech;
};

}  // namespace tolvo::helper
