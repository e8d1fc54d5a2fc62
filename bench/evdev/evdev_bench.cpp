// Inside the test virtual machine: a keyboard of the bench's own (uinput),
// tolvo-helper keys swallowing one key, and per tap the time from the
// keyboard's event to (a) the same event on the helper's clone and (b) the
// key's line on the helper's standard output; then the rate of typing a
// text through the helper's uinput keyboard, read back through evdev.

#include "bench/lib/summary_row.h"
#include "tests/support/process.h"
#include "tests/vm/input_devices.h"

#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tolvo::test::Child;
using tolvo::test::DeviceReader;
using tolvo::test::TestKeyboard;

constexpr int kTaps = 300;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("| %s | no samples | | |\n", what);
    return;
  }
  std::printf("| %s | %.0f | %.0f | %.0f |\n", what, v[v.size() / 2], v[v.size() * 95 / 100], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: evdev_bench TOLVO_HELPER\n");
    return 2;
  }
  const std::string helper = argv[1];
  const tolvo::test::EnvChanges env{{"TOLVO_INPUT", "evdev"}, {"XKB_DEFAULT_LAYOUT", "us"},
                                    {"TOLVO_UINPUT_SETTLE_MS", "1000"}, {"WAYLAND_DISPLAY", std::nullopt},
                                    {"DISPLAY", std::nullopt}};
  TestKeyboard keyboard("bench keyboard");
  if (!keyboard.made()) {
    std::fprintf(stderr, "evdev_bench: cannot make a uinput keyboard\n");
    return 1;
  }
  Child keys({helper, "keys"}, env);
  if (!keys.readLine(std::chrono::seconds(30))) {
    std::fprintf(stderr, "evdev_bench: no ready line: %s\n", keys.errSoFar().c_str());
    return 1;
  }
  auto cloneNode = std::async(std::launch::async, [] {
    return tolvo::test::waitForDevice("tolvo-helper clone of bench keyboard", std::chrono::seconds(30));
  });
  keys.write("swallow 49\n");
  std::optional<std::string> reply;
  while ((reply = keys.readLine(std::chrono::seconds(30))) && reply->find("swallow") == std::string::npos) {
  }
  const auto node = cloneNode.get();
  if (!node) {
    std::fprintf(stderr, "evdev_bench: no clone\n");
    return 1;
  }
  DeviceReader clone(*node);

  std::vector<double> toClone, toLine;
  for (int i = 0; i < kTaps; ++i) {
    const uint32_t code = i % 2 ? KEY_A : KEY_B;
    const auto t0 = Clock::now();
    keyboard.key(code, 1);
    const auto cloned = clone.readKeys(1, std::chrono::seconds(10));
    const auto t1 = Clock::now();
    const auto line = keys.readLine(std::chrono::seconds(10));
    const auto t2 = Clock::now();
    keyboard.key(code, 0);
    clone.readKeys(1, std::chrono::seconds(10));
    keys.readLine(std::chrono::seconds(10));
    if (cloned.empty() || !line) {
      std::fprintf(stderr, "evdev_bench: tap %d lost\n", i);
      return 1;
    }
    toClone.push_back(micros(t1 - t0));
    toLine.push_back(micros(t2 - t0));
  }
  keys.write("quit\n");
  keys.wait(std::chrono::seconds(10));

  std::printf("key stream on evdev, %d key presses one at a time (µs, emulated CPU)\n\n", kTaps);
  std::printf("| from the keyboard's event to | median | p95 | max |\n|---|---|---|---|\n");
  report("the event on the clone", toClone);
  report("the key's line on stdout", toLine);
  tolvo::bench::summaryRow("in the test machine: key event -> its line, median (us)", median(toLine),
                           "the same event on the helper's clone", median(toClone));

  // Typing: the text's keys read back from the helper's keyboard.
  std::string text;
  while (text.size() < 2000) text += "The quick brown fox jumps over the lazy dog. ";
  auto reading = std::async(std::launch::async, [] {
    std::vector<tolvo::test::KeyRecord> got;
    const auto n = tolvo::test::waitForDevice("tolvo-helper keyboard", std::chrono::seconds(30));
    if (!n) return got;
    DeviceReader r(*n);
    bool removed = false;
    return r.readUntilRemoved(std::chrono::seconds(120), removed);
  });
  const auto t0 = Clock::now();
  const auto typed = tolvo::test::run({helper, "type", text}, "", env, std::chrono::seconds(120));
  const auto t1 = Clock::now();
  const auto got = reading.get();
  const double seconds = std::chrono::duration<double>(t1 - t0).count() - 1.0 - 0.2;  // settle, keep-alive
  size_t presses = 0;
  for (const auto& k : got) presses += k.value == 1 && k.code != KEY_LEFTSHIFT;
  std::printf("\ntype, %zu characters: %s, %zu key presses read back, %.0f characters/s "
              "(the settle and keep-alive waits left out, the start in)\n",
              text.size(), typed.out == "{\"ok\":true}\n" ? "ok" : typed.out.c_str(), presses,
              text.size() / seconds);
  tolvo::bench::summaryRow("in the test machine: type, characters/s, waits left out",
                           typed.out == "{\"ok\":true}\n" ? text.size() / seconds : NAN, "", NAN, "higher");

  // The peer: Debian's ydotool (0.1.8, no daemon: it makes a uinput device of
  // its own per command) typing the same text with 1 ms between keys, its
  // key presses read back the same way. Both rates here are of the whole
  // command, every wait of either included.
  const double oursWhole = text.size() / std::chrono::duration<double>(t1 - t0).count();
  auto peerReading = std::async(std::launch::async, [] {
    std::vector<tolvo::test::KeyRecord> got;
    const auto n = tolvo::test::waitForDevice("ydotool virtual device", std::chrono::seconds(30));
    if (!n) return got;
    DeviceReader r(*n);
    bool removed = false;
    return r.readUntilRemoved(std::chrono::seconds(120), removed);
  });
  const auto p0 = Clock::now();
  const auto peer = tolvo::test::run({"/usr/bin/ydotool", "type", "--delay", "0", "--key-delay", "1", text},
                                     "", env, std::chrono::seconds(120));
  const auto p1 = Clock::now();
  const auto peerGot = peerReading.get();
  size_t peerPresses = 0;
  for (const auto& k : peerGot) peerPresses += k.value == 1 && k.code != KEY_LEFTSHIFT;
  const double peerWhole = text.size() / std::chrono::duration<double>(p1 - p0).count();
  std::printf("\n| type, %zu characters, whole command | characters/s | key presses read back | status |\n"
              "|---|---|---|---|\n",
              text.size());
  std::printf("| tolvo-helper type | %.0f | %zu | %s |\n", oursWhole, presses,
              typed.out == "{\"ok\":true}\n" ? "ok" : "failed");
  std::printf("| ydotool type --key-delay 1 | %.0f | %zu | %d |\n", peerWhole, peerPresses, peer.status);
  const bool peerRight = peer.status == 0 && peerPresses == presses;
  tolvo::bench::summaryRow("in the test machine: type, characters/s, whole command",
                           typed.out == "{\"ok\":true}\n" ? oursWhole : NAN,
                           peerRight ? "ydotool type --key-delay 1"
                                     : "ydotool type --key-delay 1 (keys lost or failed)",
                           peerRight ? peerWhole : NAN, "higher");
  return 0;
}
