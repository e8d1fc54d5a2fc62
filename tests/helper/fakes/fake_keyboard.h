#pragma once
// Scripted stand-ins for the keyboard services: a layout given as a table,
// and a hook that records what the logic asked of it and delivers a
// scripted list of events from run().

#include "helper/hotkeys/keyboard_services.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvo::helper::fake {

class FakeLayout : public LayoutTranslator {
 public:
  // Key code -> what it types; codes not listed type nothing.
  std::map<uint16_t, std::string> keys;
  // No current layout at all: every translation is absent.
  bool noLayout = false;
  // How often each code was translated.
  std::map<uint16_t, int> asked;

  std::optional<std::string> textFor(uint16_t keyCode) override;
};

class FakeKeyboardHook : public KeyboardHook {
 public:
  bool startSucceeds = true;
  bool enabled = true;
  int enableCalls = 0;
  // Delivered in order by run(); the answers land in `dispositions`.
  std::vector<KeyEvent> script;
  std::vector<Disposition> dispositions;
  // run() calls the timer this many times after the script, then returns.
  int timerTicks = 0;
  std::chrono::milliseconds interval{0};

  bool start(Callback callback) override;
  void setSwallowedCodes(const std::set<int64_t>& codes) override;
  bool isEnabled() override { return enabled; }
  void enable() override;
  void run(std::chrono::milliseconds interval, std::function<void()> timer) override;
  void shutdown() override;

  // Every set passed to setSwallowedCodes(), in order. Any thread.
  std::vector<std::set<int64_t>> swallowCalls();
  int shutdownCalls();

 private:
  Callback callback_;
  std::mutex lock_;
  std::vector<std::set<int64_t>> swallowCalls_;
  int shutdownCalls_ = 0;
};

}  // namespace tolvo::helper::fake
