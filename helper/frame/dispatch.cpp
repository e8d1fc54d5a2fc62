#include "helper/frame/dispatch.h"

#include "helper/context/context.h"
#include "common/about.h"
#include "common/utf8.h"
#include "helper/frame/output.h"
#include "helper/hotkeys/key_stream.h"
#include "helper/inject/typing.h"
#include "helper/mute/mute.h"
#include "helper/speech/speech.h"

#include <cstdlib>
#include <functional>

namespace tolvo::helper {

namespace {

constexpr const char* kUsage =
    "usage: tolvo-helper <paste|type|front|keys|context|selection|key|mute|probe-speech|speech> "
    "[options]";
constexpr const char* kKeyUsage = "usage: tolvo-helper key <enter|tab|escape>";
constexpr const char* kMuteUsage = "usage: tolvo-helper mute <on|off>";
constexpr const char* kDefaultLocale = "en-US";
constexpr const char* kProgram = "tolvo-helper";

// The --help text: every command and option, one line each.
constexpr const char* kHelp =
    "usage: tolvo-helper COMMAND [ARGUMENTS]\n"
    "Answers are JSON lines on standard output; a failure is {\"error\":...} with status 1.\n"
    "commands:\n"
    "  paste                       press Control-V (the layout's \"v\" key) in the focused window\n"
    "  type [TEXT...]              type the text, the arguments joined by single spaces\n"
    "  key enter|tab|escape        press and release one key\n"
    "  press [CODE] [MS]           hold the key of virtual code CODE (61) for MS milliseconds (600)\n"
    "  keys                        stream key events; standard input takes swallow CODE..., ping, quit\n"
    "  trusted                     whether the X display offers XTEST and XInput 2\n"
    "  context                     the selection and the text around the caret of the focused field\n"
    "  selection                   the selected text of the focused field\n"
    "  front                       the application of the active window\n"
    "  mute on|off                 mute the default sound output, or put back what it was\n"
    "  probe-speech [--locale ID]  check speech recognition for a locale (default en-US)\n"
    "  speech --file PATH [--locale ID] [--vocabulary A,B]  recognise an audio file\n"
    "  version                     the protocol version and the system's version, as JSON\n"
    "  --help                      this text\n"
    "  --version                   the program's version\n"
    "environment: DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER, XDG_STATE_HOME,\n"
    "  TOLVO_STT_MODELS, TOLVO_DEBUG; see tolvo-helper(1)\n";

struct Command {
  const char* word;
  std::function<void(const Args&, Platform&)> run;
};

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"paste",
       [](const Args&, Platform& p) { finish(paste(p.system, p.injector, p.layout)); }},
      {"type",
       [](const Args& a, Platform& p) {
         finish(typeText(typedText(a), p.system, p.injector));
       }},
      {"front", [](const Args&, Platform& p) { front(p.workspace); }},
      {"keys", [](const Args&, Platform& p) { keys(p); }},
      {"press",
       [](const Args& a, Platform& p) {
         finish(press(pressCode(a), pressMilliseconds(a), p.injector));
       }},
      {"trusted",
       [](const Args&, Platform& p) { emit({{"trusted", p.system.isProcessTrusted()}}); }},
      {"context",
       [](const Args&, Platform& p) {
         contextCommand(true, p.system, p.accessibility, p.workspace);
       }},
      {"selection",
       [](const Args&, Platform& p) {
         contextCommand(false, p.system, p.accessibility, p.workspace);
       }},
      {"key",
       [](const Args& a, Platform& p) {
         if (a.size() < 3) fail(kKeyUsage);
         finish(sendKey(a[2], p.system, p.injector));
       }},
      {"mute",
       [](const Args& a, Platform& p) {
         if (a.size() < 3 || (a[2] != "on" && a[2] != "off")) fail(kMuteUsage);
         if (a[2] == "on") muteOn(p.audio); else muteOff(p.audio);
       }},
      {"probe-speech",
       [](const Args& a, Platform& p) {
         probeSpeech(arg(a, "--locale").value_or(kDefaultLocale), p.speech);
       }},
      {"speech",
       [](const Args& a, Platform& p) {
         const auto file = arg(a, "--file");
         if (!file) fail("--file is required");
         speech(*file, arg(a, "--locale").value_or(kDefaultLocale),
                vocabularyList(arg(a, "--vocabulary").value_or("")), p.speech);
       }},
      {"version",
       [](const Args&, Platform& p) {
         emit({{"version", "1"}, {"os", p.system.operatingSystemVersionString()}});
       }},
  };
  return table;
}

}  // namespace

std::optional<std::string> arg(const Args& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> vocabularyList(std::string_view value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string_view part =
        trimSpacesAndTabs(value.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                 : comma - start));
    if (!part.empty()) parts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::optional<uint64_t> parseUnsigned(std::string_view text, uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

uint16_t pressCode(const Args& args) {
  if (args.size() < 3) return kDefaultPressCode;
  return static_cast<uint16_t>(parseUnsigned(args[2], UINT16_MAX).value_or(kDefaultPressCode));
}

uint32_t pressMilliseconds(const Args& args) {
  if (args.size() < 4) return kDefaultPressMilliseconds;
  return static_cast<uint32_t>(
      parseUnsigned(args[3], UINT32_MAX).value_or(kDefaultPressMilliseconds));
}

std::string typedText(const Args& args) {
  std::string text;
  for (size_t i = 2; i < args.size(); ++i) {
    if (i > 2) text += ' ';
    text += args[i];
  }
  return text;
}

bool writeHelpOrVersion(const Args& args) {
  if (args.empty()) return false;
  switch (aboutRequest(std::span(args).subspan(1))) {
    case AboutRequest::help:
      writeText(kHelp);
      return true;
    case AboutRequest::version:
      writeText(versionText(kProgram));
      return true;
    case AboutRequest::none:
      break;
  }
  return false;
}

void dispatch(const Args& args, Platform& platform) {
  if (writeHelpOrVersion(args)) return;
  if (args.size() < 2) fail(kUsage);
  for (const auto& command : commandTable()) {
    if (args[1] == command.word) {
      command.run(args, platform);
      return;
    }
  }
  fail("unknown command " + args[1]);
}

}  // namespace tolvo::helper
