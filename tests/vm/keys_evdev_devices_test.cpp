// The key stream on the kernel's input devices beyond the keyboards, run
// inside the test virtual machine (tests/vm/run): devices of media keys
// only, and the login session that decides whether the keyboards are read
// at all (a scripted logind on a private bus standing for the system bus).

#include "tests/helper/tools/private_bus.h"
#include "tests/support/process.h"
#include "tests/vm/input_devices.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using tolvo::test::binary;
using tolvo::test::Child;
using tolvo::test::describe;
using tolvo::test::DeviceReader;
using tolvo::test::TestKeyboard;

constexpr auto kLineWait = std::chrono::seconds(20);
const std::string kClonePrefix = "tolvo-helper clone of ";

// The helper under test: the build's own, or the one TOLVO_VM_HELPER names
// (a thread-sanitizer build of it, whose report at exit turns its status
// into a failure here).
std::string helperBinary() {
  const char* other = std::getenv("TOLVO_VM_HELPER");
  return other && *other ? other : binary("tolvo-helper");
}

tolvo::test::EnvChanges helperEnv() {
  return {{"TOLVO_INPUT", "evdev"},
          {"XKB_DEFAULT_LAYOUT", "us"},
          {"TOLVO_UINPUT_SETTLE_MS", "1000"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}};
}

nlohmann::json line(Child& child) {
  const auto l = child.readLine(kLineWait);
  if (!l) return {{"missing", "no line within the wait; stderr: " + child.errSoFar()}};
  auto j = nlohmann::json::parse(*l, nullptr, false);
  if (!j.is_object()) return {{"unparsed", *l}};
  return j;
}

// The next `count` lines.
std::vector<nlohmann::json> lines(Child& child, size_t count) {
  std::vector<nlohmann::json> out;
  while (out.size() < count) {
    out.push_back(line(child));
    if (out.back().contains("missing")) break;
  }
  return out;
}

// Every line up to the pong of a ping sent after a pause, the pong left
// out: what the stream said about the keys of the moments before (the
// pause lets the helper read the keys that the kernel holds for it).
std::vector<nlohmann::json> linesBeforePong(Child& child) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.write("ping\n");
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 1000; ++i) {
    auto j = line(child);
    if (j.value("type", "") == "pong" || j.contains("missing")) {
      if (j.contains("missing")) lines.push_back(j);
      break;
    }
    lines.push_back(j);
  }
  return lines;
}

std::string summary(const std::vector<nlohmann::json>& lines) {
  std::string out;
  for (const auto& j : lines) {
    if (!out.empty()) out += ", ";
    out += j.contains("code") ? j.value("type", "") + " " + j.value("key", "") : j.dump();
  }
  return out;
}

// A device of media keys alone, as many keyboards add beside themselves.
class MediaKeys {
 public:
  explicit MediaKeys(const std::string& name) {
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, name.c_str());
    libevdev_enable_event_type(dev, EV_KEY);
    for (const unsigned code : {KEY_MUTE, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_NEXTSONG, KEY_PLAYPAUSE,
                                KEY_PREVIOUSSONG}) {
      libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
    }
    if (libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput_) != 0) uinput_ = nullptr;
    libevdev_free(dev);
    if (uinput_) node_ = tolvo::test::waitForDevice(name, kLineWait).value_or("");
  }
  ~MediaKeys() {
    if (uinput_) libevdev_uinput_destroy(uinput_);
  }
  bool made() const { return uinput_ && !node_.empty(); }
  const std::string& node() const { return node_; }
  void tap(unsigned code) {
    for (const int value : {1, 0}) {
      libevdev_uinput_write_event(uinput_, EV_KEY, code, value);
      libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    }
  }

 private:
  libevdev_uinput* uinput_ = nullptr;
  std::string node_;
};

// What a reader has received so far and nothing more.
std::string pending(DeviceReader& reader) {
  return describe(reader.readKeys(1000, std::chrono::milliseconds(0)));
}

// Whether taps of `code` on `tap` stop reaching `reader` (the device is
// grabbed) within the wait.
bool becomesGrabbed(DeviceReader& reader, const std::function<void()>& tap) {
  for (int i = 0; i < 200; ++i) {
    tap();
    if (pending(reader).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(KeysEvdevDevices, MediaKeysAreReportedAndGrabbedOnlyForASwallowedKeyOnThem) {
  TestKeyboard keyboard("main keyboard");
  ASSERT_TRUE(keyboard.made());
  MediaKeys media("media keys");
  ASSERT_TRUE(media.made());
  DeviceReader mediaSession(media.node());
  Child helper({helperBinary(), "keys"}, helperEnv());
  ASSERT_EQ(line(helper).value("type", ""), "ready") << helper.errSoFar();

  media.tap(KEY_VOLUMEUP);
  media.tap(KEY_PLAYPAUSE);
  const auto first = lines(helper, 4);
  ASSERT_EQ(first.size(), 4u) << summary(first);
  EXPECT_EQ(first[0].value("type", ""), "down");
  EXPECT_EQ(first[1].value("type", ""), "up");
  const int64_t volumeUp = first[0].value("code", -1);
  const int64_t playPause = first[2].value("code", -1);
  EXPECT_GE(volumeUp, 0);
  EXPECT_NE(volumeUp, playPause);
  EXPECT_EQ(first[1].value("code", -2), volumeUp);
  EXPECT_EQ(first[3].value("code", -2), playPause);
  EXPECT_EQ(describe(mediaSession.readKeys(4, kLineWait)),
            "+KEY_VOLUMEUP -KEY_VOLUMEUP +KEY_PLAYPAUSE -KEY_PLAYPAUSE");

  // Swallowing a key of the main keyboard: the media keys stay ungrabbed
  // and uncloned, the keyboard is grabbed.
  helper.write("swallow 0\n");
  EXPECT_EQ(line(helper).value("type", ""), "swallow");
  ASSERT_TRUE(tolvo::test::waitForDevice(kClonePrefix + "main keyboard", kLineWait));
  DeviceReader keyboardSession(keyboard.node());
  EXPECT_TRUE(becomesGrabbed(keyboardSession, [&] { keyboard.tap(KEY_A); }));
  media.tap(KEY_VOLUMEUP);
  EXPECT_EQ(describe(mediaSession.readKeys(2, kLineWait)), "+KEY_VOLUMEUP -KEY_VOLUMEUP");
  EXPECT_TRUE(tolvo::test::devicesNamed(kClonePrefix + "media keys").empty());
  linesBeforePong(helper);

  // Swallowing a media key: that device is grabbed and cloned, its other
  // keys reach the clone, the swallowed one only the stream.
  auto mediaClone = std::async(std::launch::async, [] {
    const auto node = tolvo::test::waitForDevice(kClonePrefix + "media keys", kLineWait);
    return node ? std::make_unique<DeviceReader>(*node) : nullptr;
  });
  helper.write("swallow " + std::to_string(volumeUp) + "\n");
  EXPECT_EQ(line(helper).value("type", ""), "swallow");
  const auto clone = mediaClone.get();
  ASSERT_TRUE(clone) << "no clone of the media keys";
  ASSERT_TRUE(becomesGrabbed(mediaSession, [&] { media.tap(KEY_VOLUMEUP); }));
  clone->readKeys(1000, std::chrono::milliseconds(300));
  linesBeforePong(helper);
  media.tap(KEY_VOLUMEUP);
  media.tap(KEY_MUTE);
  EXPECT_EQ(describe(clone->readKeys(2, kLineWait)), "+KEY_MUTE -KEY_MUTE");
  EXPECT_EQ(pending(*clone), "");
  const auto later = lines(helper, 4);
  ASSERT_EQ(later.size(), 4u) << summary(later);
  EXPECT_EQ(later[0].value("code", -1), volumeUp);
  helper.write("quit\n");
  EXPECT_EQ(helper.wait(kLineWait), 0);
}

TEST(KeysEvdevDevices, WhileTheSessionIsInactiveNoKeyboardIsReadOrHeld) {
  tolvo::test::PrivateBus bus;
  tolvo::test::FakeBusService logind(bus, {"login1", "1"});
  TestKeyboard keyboard("session keyboard");
  ASSERT_TRUE(keyboard.made());
  DeviceReader session(keyboard.node());
  auto env = helperEnv();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
  Child helper({helperBinary(), "keys"}, env);
  ASSERT_EQ(line(helper).value("type", ""), "ready") << helper.errSoFar();
  auto cloneNode = std::async(std::launch::async, [] {
    return tolvo::test::waitForDevice(kClonePrefix + "session keyboard", kLineWait);
  });
  helper.write("swallow 49\n");
  EXPECT_EQ(line(helper).value("type", ""), "swallow");
  ASSERT_TRUE(cloneNode.get());
  ASSERT_TRUE(becomesGrabbed(session, [&] { keyboard.tap(KEY_SPACE); }));
  linesBeforePong(helper);
  // Keys held when the session goes: a modifier and a swallowed key.
  keyboard.key(KEY_LEFTSHIFT, 1);
  keyboard.key(KEY_SPACE, 1);
  EXPECT_EQ(summary(linesBeforePong(helper)), "down ShiftLeft, down Space");

  // Another session comes to the front: the held keys come up for the
  // stream, the grab ends, the clone goes, and the keys typed there are
  // not reported.
  logind.command("active 0");
  const auto released = lines(helper, 2);
  EXPECT_EQ(summary(released), "up ShiftLeft, up Space");
  for (const auto& j : released) EXPECT_FALSE(j.value("shift", false)) << j.dump();
  keyboard.key(KEY_SPACE, 0);
  keyboard.key(KEY_LEFTSHIFT, 0);
  bool ungrabbed = false;
  for (int i = 0; i < 200 && !ungrabbed; ++i) {
    keyboard.tap(KEY_SPACE);
    ungrabbed = !pending(session).empty();
    if (!ungrabbed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ungrabbed) << "the keyboard stays grabbed for the other session";
  for (int i = 0; i < 200 && !tolvo::test::devicesNamed(kClonePrefix + "session keyboard").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tolvo::test::devicesNamed(kClonePrefix + "session keyboard").empty());
  linesBeforePong(helper);  // taps until the release was seen
  keyboard.tap(KEY_A);
  keyboard.tap(KEY_SPACE);
  EXPECT_EQ(describe(session.readKeys(4, kLineWait)), "+KEY_A -KEY_A +KEY_SPACE -KEY_SPACE");
  EXPECT_EQ(summary(linesBeforePong(helper)), "");

  // Back to this session: read and grabbed again, with the set in force.
  logind.command("active 1");
  auto again = std::async(std::launch::async, [] {
    const auto node = tolvo::test::waitForDevice(kClonePrefix + "session keyboard", kLineWait);
    return node ? std::make_unique<DeviceReader>(*node) : nullptr;
  });
  const auto clone = again.get();
  ASSERT_TRUE(clone) << "no clone once the session is back";
  ASSERT_TRUE(becomesGrabbed(session, [&] { keyboard.tap(KEY_SPACE); }));
  clone->readKeys(1000, std::chrono::milliseconds(300));
  linesBeforePong(helper);
  keyboard.tap(KEY_B);
  keyboard.tap(KEY_SPACE);
  EXPECT_EQ(describe(clone->readKeys(2, kLineWait)), "+KEY_B -KEY_B");
  EXPECT_EQ(summary(lines(helper, 4)), "down B, up B, down Space, up Space");
  helper.write("quit\n");
  EXPECT_EQ(helper.wait(kLineWait), 0);
}

}  // namespace
