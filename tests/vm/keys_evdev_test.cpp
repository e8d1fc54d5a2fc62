// The key stream on the kernel's input devices, run inside the test
// virtual machine (tests/vm/run): keyboards of the test's own made through
// uinput stand for the user's, a reader of the keyboard stands for the
// compositor, and the built tolvo-helper's "keys" reads, grabs and clones
// them.

#include "tests/support/process.h"
#include "tests/vm/input_devices.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <csignal>
#include <functional>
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

tolvo::test::EnvChanges helperEnv() {
  return {{"TOLVO_INPUT", "evdev"},
          {"XKB_DEFAULT_LAYOUT", "us"},
          {"TOLVO_UINPUT_SETTLE_MS", "1000"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"DISPLAY", std::nullopt}};
}

nlohmann::json line(Child& child) {
  const auto l = child.readLine(kLineWait);
  if (!l) return {{"missing", "no line within the wait; stderr: " + child.errSoFar()}};
  auto j = nlohmann::json::parse(*l, nullptr, false);
  if (!j.is_object()) return {{"unparsed", *l}};
  return j;
}

// The next key line of the stream as "down 0 A", "up 56 ShiftLeft shift".
std::string keyLine(Child& child) {
  const auto j = line(child);
  if (!j.is_object() || !j.contains("code")) return "no key line: " + j.dump();
  std::string out = j.value("type", "") + " " + std::to_string(j.value("code", -1)) + " " +
                    j.value("key", "");
  if (j.value("shift", false)) out += " shift";
  return out;
}

struct Stream {
  std::unique_ptr<Child> helper;
  std::unique_ptr<DeviceReader> clone;
};

// A running "keys" whose swallow set is `codes`, with a reader of the clone
// of `keyboard` opened before the helper grabs the keyboard.
// `whileWaiting` runs once the swallow line is sent.
Stream swallowing(const std::string& codes, const std::string& keyboard,
                  const std::function<void()>& whileWaiting = {}) {
  Stream s;
  s.helper = std::make_unique<Child>(std::vector<std::string>{binary("tolvo-helper"), "keys"}, helperEnv());
  EXPECT_EQ(line(*s.helper).value("type", ""), "ready") << s.helper->errSoFar();
  auto cloneReader = std::async(std::launch::async, [keyboard]() -> std::unique_ptr<DeviceReader> {
    const auto node = tolvo::test::waitForDevice(kClonePrefix + keyboard, kLineWait);
    if (!node) return nullptr;
    return std::make_unique<DeviceReader>(*node);
  });
  s.helper->write("swallow " + codes + "\n");
  if (whileWaiting) whileWaiting();
  // Key lines of keys that move meanwhile may come first.
  nlohmann::json reply = nlohmann::json::object();
  for (int i = 0; i < 100 && reply.value("type", "") != "swallow"; ++i) {
    reply = line(*s.helper);
    if (!reply.is_object()) break;
  }
  EXPECT_TRUE(reply.is_object() && reply.value("type", "") == "swallow") << reply.dump();
  s.clone = cloneReader.get();
  EXPECT_TRUE(s.clone && s.clone->open()) << "no clone of " << keyboard;
  // The reply does not wait for ever for the grab, and keys written
  // before it reach the session instead of the clone: wait for the grab.
  const auto nodes = tolvo::test::devicesNamed(keyboard);
  EXPECT_EQ(nodes.size(), 1u) << keyboard;
  if (!nodes.empty()) {
    EXPECT_TRUE(tolvo::test::waitForGrab(nodes.front(), kLineWait)) << "the helper never grabbed " << keyboard;
  }
  return s;
}

// What a reader has received so far and nothing more: the kernel hands an
// event to every reader as it happens, so a reader that was left out
// has nothing waiting.
std::string pending(DeviceReader& reader) { return describe(reader.readKeys(1000, std::chrono::milliseconds(0))); }

TEST(KeysEvdev, SwallowedKeysNeverReachTheCloneAndEveryOtherKeyDoesInOrder) {
  TestKeyboard keyboard("test keyboard");
  ASSERT_TRUE(keyboard.made());
  DeviceReader session(keyboard.node());
  Stream s = swallowing("49", "test keyboard");
  ASSERT_TRUE(s.clone);

  keyboard.tap(KEY_A);
  keyboard.tap(KEY_SPACE);
  keyboard.key(KEY_LEFTSHIFT, 1);
  keyboard.tap(KEY_C);
  keyboard.key(KEY_SPACE, 1);
  keyboard.key(KEY_SPACE, 2);  // a repeat of the swallowed key
  keyboard.key(KEY_SPACE, 0);
  keyboard.key(KEY_LEFTSHIFT, 0);
  keyboard.tap(KEY_B);

  EXPECT_EQ(describe(s.clone->readKeys(8, kLineWait)),
            "+KEY_A -KEY_A +KEY_LEFTSHIFT +KEY_C -KEY_C -KEY_LEFTSHIFT +KEY_B -KEY_B");
  EXPECT_EQ(pending(*s.clone), "");
  // The grabbed keyboard itself reaches no other reader.
  EXPECT_EQ(pending(session), "");

  // Every key is still reported, the swallowed ones too, repeats aside.
  const char* expected[] = {"down 0 A",          "up 0 A",          "down 49 Space",
                            "up 49 Space",       "down 56 ShiftLeft shift", "down 8 C shift",
                            "up 8 C shift",      "down 49 Space shift",     "up 49 Space shift",
                            "up 56 ShiftLeft",   "down 11 B",       "up 11 B"};
  for (const char* e : expected) EXPECT_EQ(keyLine(*s.helper), e);

  // A new set applies to the keys that follow: Space passes again, B is kept.
  s.helper->write("swallow 11\n");
  EXPECT_EQ(line(*s.helper).value("type", ""), "swallow");
  keyboard.tap(KEY_B);
  keyboard.tap(KEY_SPACE);
  EXPECT_EQ(describe(s.clone->readKeys(2, kLineWait)), "+KEY_SPACE -KEY_SPACE");
  s.helper->write("quit\n");
  EXPECT_EQ(s.helper->wait(kLineWait), 0);
}

TEST(KeysEvdev, ForwardingGoesOnWhileNobodyReadsTheStream) {
  TestKeyboard keyboard("busy keyboard");
  ASSERT_TRUE(keyboard.made());
  Stream s = swallowing("49", "busy keyboard");
  ASSERT_TRUE(s.clone);
  // Far more key lines than a pipe holds (64 KiB, about 600 lines), none
  // of them read: the keyboard must not freeze behind standard output.
  // Each tap waits for the clone, as a typist's keys come one by one (a
  // burst of thousands would overflow the kernel's buffer for any reader).
  constexpr int kTaps = 3000;
  for (int i = 0; i < kTaps; ++i) {
    const uint32_t code = i % 2 ? KEY_A : KEY_B;
    keyboard.tap(code);
    const auto cloned = s.clone->readKeys(2, kLineWait);
    ASSERT_EQ(describe(cloned), describe({{code, 1}, {code, 0}})) << "tap " << i;
  }
}

TEST(KeysEvdev, AKeyHeldWhenSwallowingStartsIsReleasedToTheSessionFirst) {
  TestKeyboard keyboard("held keyboard");
  ASSERT_TRUE(keyboard.made());
  DeviceReader session(keyboard.node());
  keyboard.key(KEY_A, 1);
  // The grab waits for the release, which comes while the helper makes the
  // clone and waits.
  Stream s = swallowing("49", "held keyboard", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keyboard.key(KEY_A, 0);
  });
  ASSERT_TRUE(s.clone);
  keyboard.tap(KEY_B);
  EXPECT_EQ(describe(s.clone->readKeys(2, kLineWait)), "+KEY_B -KEY_B");
  EXPECT_EQ(pending(session), "+KEY_A -KEY_A") << "the session must see the held key come up";
}

TEST(KeysEvdev, AKilledHelperGivesTheKeyboardBack) {
  TestKeyboard keyboard("kept keyboard");
  ASSERT_TRUE(keyboard.made());
  DeviceReader session(keyboard.node());
  Stream s = swallowing("0", "kept keyboard");
  ASSERT_TRUE(s.clone);
  keyboard.tap(KEY_A);
  keyboard.tap(KEY_B);
  EXPECT_EQ(describe(s.clone->readKeys(2, kLineWait)), "+KEY_B -KEY_B");
  EXPECT_EQ(pending(session), "");

  ASSERT_EQ(::kill(s.helper->pid(), SIGKILL), 0);
  EXPECT_EQ(s.helper->wait(kLineWait), 128 + SIGKILL);
  keyboard.tap(KEY_A);
  EXPECT_EQ(describe(session.readKeys(2, kLineWait)), "+KEY_A -KEY_A");
  EXPECT_TRUE(tolvo::test::devicesNamed(kClonePrefix + "kept keyboard").empty());
}

TEST(KeysEvdev, KeyboardsPluggedInLaterAreReadAndGrabbed) {
  TestKeyboard first("first keyboard");
  ASSERT_TRUE(first.made());
  Stream s = swallowing("49", "first keyboard");
  ASSERT_TRUE(s.clone);

  auto secondClone = std::async(std::launch::async, [] {
    const auto node = tolvo::test::waitForDevice(kClonePrefix + "second keyboard", kLineWait);
    return node ? std::make_unique<DeviceReader>(*node) : nullptr;
  });
  auto second = std::make_unique<TestKeyboard>("second keyboard", true);
  ASSERT_TRUE(second->made());
  const auto clone = secondClone.get();
  ASSERT_TRUE(clone) << "the keyboard plugged in later is not cloned";
  // Once its clone exists the helper reads it; the grab follows after the
  // clone has settled, so the keys go to the clone from some point on.
  std::string reported;
  for (int i = 0; i < 100 && reported.find("down 7 X") == std::string::npos; ++i) {
    second->tap(KEY_X);
    const auto l = s.helper->readLine(std::chrono::milliseconds(200));
    if (l) reported += *l;
  }
  EXPECT_NE(reported.find("\"code\":7"), std::string::npos) << reported;
  // Its swallowed key stays away from its clone; pointer motion passes.
  // The kernel hands each event to the readers while it is written, so a
  // tap that reaches no other reader shows the grab.
  DeviceReader session(second->node());
  bool grabbed = false;
  for (int i = 0; i < 200 && !grabbed; ++i) {
    second->tap(KEY_X);
    grabbed = pending(session).empty();
    if (!grabbed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(grabbed);
  second->tap(KEY_SPACE);
  second->move(5);
  second->tap(KEY_Z);
  // The clone gets the taps of X that the helper passed on, then Z alone.
  std::vector<tolvo::test::KeyRecord> cloned;
  while (cloned.empty() || !(cloned.back() == tolvo::test::KeyRecord{KEY_Z, 0})) {
    const auto more = clone->readKeys(1, kLineWait);
    if (more.empty()) break;
    if (more.front().code != KEY_X) cloned.push_back(more.front());
  }
  EXPECT_EQ(describe(cloned), "+KEY_Z -KEY_Z");
  // Unplugged again: the stream goes on.
  second.reset();
  s.helper->write("ping\n");
  std::string pong;
  for (int i = 0; i < 2000 && pong.find("pong") == std::string::npos; ++i) {
    const auto l = s.helper->readLine(kLineWait);
    if (!l) break;
    pong = *l;
  }
  EXPECT_EQ(pong, "{\"type\":\"pong\"}");
}

TEST(KeysEvdev, KeysTheHelperTypesAreReportedAndItsKeyboardIsNotGrabbed) {
  TestKeyboard keyboard("user keyboard");
  ASSERT_TRUE(keyboard.made());
  Stream s = swallowing("49", "user keyboard");
  const auto typed = tolvo::test::run({binary("tolvo-helper"), "type", "a b"}, "", helperEnv());
  EXPECT_EQ(typed.out, "{\"ok\":true}\n") << typed.err;
  const char* expected[] = {"down 0 A", "up 0 A", "down 49 Space", "up 49 Space", "down 11 B", "up 11 B"};
  for (const char* e : expected) EXPECT_EQ(keyLine(*s.helper), e);
  EXPECT_TRUE(tolvo::test::devicesNamed(kClonePrefix + "tolvo-helper keyboard").empty());
}

TEST(KeysEvdev, WithoutAccessTheStreamFailsWithTheLinuxHint) {
  TestKeyboard keyboard("locked keyboard");
  ASSERT_TRUE(keyboard.made());
  const auto asNobody = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, "", helperEnv(), kLineWait);
  };
  auto r = asNobody({"keys"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false).value("error", ""), "Accessibility permission is off");
  // With /dev/uinput open to everyone (as the udev rule does for the
  // session's user) typing is trusted, and the stream still needs the
  // keyboards.
  ASSERT_EQ(::chmod("/dev/uinput", 0666), 0);
  r = asNobody({"trusted"});
  EXPECT_EQ(r.out, "{\"trusted\":true}\n");
  r = asNobody({"keys"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
            nlohmann::json({{"error", "Could not create the keyboard event tap"},
                            {"hint", "Linux: no read access to the keyboards (/dev/input/event*): add your "
                                     "user to the input group (sudo adduser $USER input), then log in again"}}));
  ::chmod("/dev/uinput", 0600);
}

}  // namespace
