#include "helper/hotkeys/key_stream.h"

#include "common/line_reader.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvo::helper {

std::vector<std::string> controlWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const size_t end = line.find(' ', i);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    words.emplace_back(line.substr(i, stop - i));
    i = stop;
  }
  return words;
}

std::optional<int64_t> parseCode(std::string_view word) {
  std::string_view digits = word;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads the sign itself so that INT64_MIN stays in range.
  std::string text = negative ? "-" : "";
  text.append(digits);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ControlResult controlCommand(std::string_view line, SwallowSet& swallow, KeyboardHook& hook,
                             const KeyTap::LineSink& lines) {
  // A host that ends its lines with CR LF means the same commands.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto words = controlWords(line);
  if (words.empty()) return ControlResult::carryOn;
  const std::string& command = words.front();
  if (command == "swallow") {
    std::set<int64_t> codes;
    for (size_t i = 1; i < words.size(); ++i) {
      const auto code = parseCode(words[i]);
      if (code && *code >= 0) codes.insert(*code);
    }
    swallow.replace(codes);
    hook.setSwallowedCodes(codes);
    Answer reply{{"type", "swallow"}, {"codes", Answer::array_t(codes.begin(), codes.end())}};
    // Codes that bound nothing are named, so that the host does not take
    // them for swallowed.
    if (const auto refused = hook.refusedCodes(); !refused.empty()) {
      reply["refused"] = Answer::array_t(refused.begin(), refused.end());
    }
    lines(std::move(reply));
  } else if (command == "ping") {
    lines(Answer{{"type", "pong"}});
  } else if (command == "quit") {
    return ControlResult::quit;
  }
  return ControlResult::carryOn;
}

void keysStdinLoop(int fd, SwallowSet& swallow, KeyboardHook& hook) {
  LineReader reader(fd);
  while (const auto line = reader.nextBounded(kMaxControlLineBytes)) {
    if (line->cut) {
      KeyTap::writeNotice(kOverlongLineNotice);
      continue;
    }
    if (controlCommand(line->text, swallow, hook) == ControlResult::quit) break;
  }
  hook.shutdown();
  drainEmitQueue();
  std::fflush(nullptr);
  // _Exit: the hook's thread is still running and may be inside the
  // callback; no static destructor may run under it.
  std::_Exit(0);
}

void keys(Platform& platform) { keys(platform.system, platform.keyboardHook, platform.layout); }

void keys(SystemInfo& system, KeyboardHook& hook, LayoutTranslator& layout) {
  if (!system.isProcessTrusted()) {
    fail("Accessibility permission is off", system.notTrustedHint());
  }
  // Lives for the rest of the process: the control loop ends it without
  // unwinding this frame.
  auto* swallow = new SwallowSet;
  auto* tap = new KeyTap(hook, layout, *swallow);
  if (!hook.start([tap](const KeyEvent& e) { return tap->onEvent(e); })) {
    fail("Could not create the keyboard event tap", hook.startFailureHint());
  }
  // The ready line is queued before the control loop starts, so it always
  // comes first, also before a reply to an early "ping".
  Answer ready{{"type", "ready"}, {"backend", "cgevent"}};
  if (hook.reportsSwallowedKeysOnly()) ready["keys"] = "bound";
  emitAsync(std::move(ready));
  std::thread([swallow, &hook] { keysStdinLoop(STDIN_FILENO, *swallow, hook); }).detach();
  hook.run(kTapWatchdogInterval, [tap] { tap->watchdog(); });
}

}  // namespace tolvo::helper
