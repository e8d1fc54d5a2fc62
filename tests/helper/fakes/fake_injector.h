#pragma once
// A scripted injector for the typing commands: records every event posted
// and, through pause(), every pause, in one log in the order they happen;
// and a trust answer for the commands that test it.

#include "helper/frame/system_info.h"
#include "helper/hotkeys/keyboard_services.h"
#include "helper/inject/typing.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo::helper::fake {

class FakeInjector : public KeyInjector {
 public:
  // openSource() answers this.
  bool sourceAvailable = true;
  // Events of these codes cannot be made: post() returns false for them.
  std::set<uint16_t> unmakeable;

  int openSourceCalls = 0;
  // Every event posted, in order.
  std::vector<KeyPost> posts;
  // Events and pauses in order: "down 55 0x100000" (code and flags, "-"
  // when no flags are set), "up 0 - text=8" (text length in UTF-16 units),
  // "pause 4000" (microseconds).
  std::vector<std::string> log;

  // Text sessions: the texts given to beginText(), the number of
  // endText() calls, and what the session answers: textStopped() turns
  // true once this many text events have been posted, and endText()
  // returns `outcome`.
  std::vector<std::u16string> begunTexts;
  int endTextCalls = 0;
  std::optional<size_t> stopAfterTextPosts;
  TextOutcome outcome;

  bool openSource() override;
  bool post(const KeyPost& event) override;
  void beginText(std::u16string_view text) override;
  bool textStopped() override;
  TextOutcome endText() override;
  // A Pause that appends to the log instead of sleeping.
  Pause pause();
};

class FakeTrust : public SystemInfo {
 public:
  explicit FakeTrust(bool trusted) : trusted_(trusted) {}
  bool isProcessTrusted() override {
    ++calls;
    return trusted_;
  }
  std::string operatingSystemVersionString() override { return "fake"; }
  int calls = 0;

 private:
  bool trusted_;
};

}  // namespace tolvo::helper::fake
