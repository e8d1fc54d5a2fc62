// The login session's state for the key stream on the kernel's devices,
// read from a scripted logind on a private bus standing for the system bus:
// the state at the start, each change once, on the watch's own thread.

#include "helper/hotkeys/evdev_session_watch.h"
#include "tests/helper/tools/private_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Under the thread sanitizer: GLib and GIO are not built for it, and their
// locks (futexes taken directly) are invisible to it, so the memory they
// hand between GIO's worker thread and the watch's thread looks raced.
// What the sanitizer sees of them is their calls of malloc, free and
// memset: those calls alone are not checked; the watch's own code, also
// when GLib calls it, still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n";
}

namespace {

using tolvo::helper::LoginSessionWatch;

// The changes a watch reports, waited for one by one.
class Changes {
 public:
  void push(bool active) {
    std::lock_guard<std::mutex> guard(lock_);
    changes_.push_back(active);
    changed_.notify_all();
  }
  std::optional<bool> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, wait, [&] { return !changes_.empty(); })) return std::nullopt;
    const bool v = changes_.front();
    changes_.pop_front();
    return v;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<bool> changes_;
};

struct Env {
  std::map<std::string, std::string> values;
  std::function<const char*(const char*)> lookup() const {
    return [this](const char* name) -> const char* {
      const auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(EvdevSession, EachChangeOfTheSessionsActiveStateIsReportedOnce) {
  tolvo::test::PrivateBus bus;
  tolvo::test::FakeBusService logind(bus, {"login1", "1"});
  const Env env{{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
  Changes changes;
  auto watch = LoginSessionWatch::start(env.lookup(), [&](bool a) { changes.push(a); });
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->active());

  logind.command("active 0");
  EXPECT_EQ(changes.next(), false);
  EXPECT_FALSE(watch->active());
  // The same state again is no change.
  logind.command("active 0");
  // A change that names the property without its value: read again.
  logind.command("invalidate 1");
  EXPECT_EQ(changes.next(), true);
  EXPECT_TRUE(watch->active());
  logind.command("active 0");
  EXPECT_EQ(changes.next(), false);
  EXPECT_EQ(changes.next(std::chrono::milliseconds(300)), std::nullopt);
  watch.reset();
  // Stopped: nothing more is reported.
  logind.command("active 1");
  EXPECT_EQ(changes.next(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(EvdevSession, AnInactiveSessionAtTheStartIsSaidSo) {
  tolvo::test::PrivateBus bus;
  tolvo::test::FakeBusService logind(bus, {"login1", "0"});
  const Env env{{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
  Changes changes;
  auto watch = LoginSessionWatch::start(env.lookup(), [&](bool a) { changes.push(a); });
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->active());
  logind.command("active 1");
  EXPECT_EQ(changes.next(), true);
}

TEST(EvdevSession, AProcessInNoSessionFollowsItsUsersGraphicalSession) {
  tolvo::test::PrivateBus bus;
  tolvo::test::FakeBusService logind(bus, {"login1", "1", "user"});
  const Env env{{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
  Changes changes;
  auto watch = LoginSessionWatch::start(env.lookup(), [&](bool a) { changes.push(a); });
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->active());
  logind.command("active 0");
  EXPECT_EQ(changes.next(), false);
}

TEST(EvdevSession, NoWatchWithoutABusOrWithoutLogindOnIt) {
  Changes changes;
  const Env noBus{{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}};
  EXPECT_FALSE(LoginSessionWatch::start(noBus.lookup(), [&](bool a) { changes.push(a); }));
  tolvo::test::PrivateBus bus;
  const Env empty{{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"XDG_SESSION_ID", "3"}}};
  EXPECT_FALSE(LoginSessionWatch::start(empty.lookup(), [&](bool a) { changes.push(a); }));
}

// Many watches started and stopped while the session changes: a stop that
// comes before the watch's thread has run, or while a change is being
// delivered, neither hangs nor reports after the stop.
TEST(EvdevSession, WatchesStopCleanlyWhileTheSessionChanges) {
  tolvo::test::PrivateBus bus;
  tolvo::test::FakeBusService logind(bus, {"login1", "1"});
  const Env env{{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> stopped{false};
    std::atomic<bool> lateCall{false};
    auto watch = LoginSessionWatch::start(env.lookup(), [&](bool) {
      if (stopped) lateCall = true;
    });
    ASSERT_TRUE(watch);
    logind.command(i % 2 ? "active 1" : "active 0");
    watch.reset();
    stopped = true;
    EXPECT_FALSE(lateCall);
  }
}

}  // namespace
