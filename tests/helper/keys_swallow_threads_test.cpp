// The swallow set is replaced by the control loop's thread while the event
// callback reads it on the hook's thread: every read must see a whole set.
// Runs under the thread sanitizer too.

#include "helper/hotkeys/key_stream.h"
#include "tests/helper/fakes/fake_keyboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolvo::helper {
namespace {

TEST(SwallowThreads, CallbackRacingControlLinesSeesWholeSets) {
  SwallowSet swallow;
  fake::FakeKeyboardHook hook;
  fake::FakeLayout layout;
  std::atomic<bool> done{false};
  // Any set seen must be one of those published whole.
  std::atomic<int> mismatches{0};
  std::atomic<int> events{0};
  KeyTap tap(hook, layout, swallow, [](Answer) {}, [](std::string_view) {});

  std::thread reader([&] {
    const std::set<int64_t> first, second{10, 20}, third{30};
    while (!done.load()) {
      tap.onEvent({kEventKeyDown, 10, 0, 0});
      const auto now = swallow.current();
      if (now != first && now != second && now != third) mismatches.fetch_add(1);
      events.fetch_add(1);
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      controlCommand(i % 2 ? "swallow 10 20" : "swallow 30", swallow, hook, [](Answer) {});
    }
    done.store(true);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(events.load(), 0);
  EXPECT_EQ(swallow.current(), (std::set<int64_t>{10, 20}));  // the last line
  EXPECT_EQ(hook.swallowCalls().size(), 20000u);
}

}  // namespace
}  // namespace tolvo::helper
