// Typing as a user has it, run inside the test virtual machine
// (tests/vm/run with a virtio-gpu display): sway on the machine's DRM
// device reads the kernel's keyboards through libinput (udev tagging them,
// seatd opening them), a GTK 3 entry has the focus, and the built
// tolvo-helper types through its uinput keyboard. What the entry holds
// afterwards must be the text, byte for byte, on each layout.
//
// One desktop for all cases (tests/vm/start-desktop); each case sets the
// layout through sway's IPC, opens a new entry and types into it.

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

using tolvo::test::binary;
using tolvo::test::Child;
using tolvo::test::EnvChanges;
using tolvo::test::RunResult;
using tolvo::test::sourcePath;

// Generous bounds: the machine emulates its processor, and the host may be busy.
constexpr auto kDesktopStart = std::chrono::seconds(400);
constexpr auto kWindowWait = std::chrono::seconds(180);
constexpr auto kTextWait = std::chrono::seconds(90);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CompositorTyping : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = "/run/tolvo-desktop";
    const RunResult r = tolvo::test::run({sourcePath("tests/vm/start-desktop"), dir_, "us"}, "", {},
                                         kDesktopStart);
    if (r.status != 0) {
      failure_ = "the desktop did not start (status " + std::to_string(r.status) + "): " + r.out + r.err;
      return;
    }
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) session_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!session_.count("WAYLAND_DISPLAY")) failure_ = "start-desktop wrote no " + dir_ + "/env";
  }

  void SetUp() override { ASSERT_TRUE(failure_.empty()) << failure_; }

  // What a client of the session gets: the session's sockets, no X display.
  static EnvChanges clientEnv() {
    EnvChanges env = session_;
    env["DISPLAY"] = std::nullopt;
    env["XDG_CURRENT_DESKTOP"] = std::nullopt;
    return env;
  }

  static std::string swayLog() { return readFile(dir_ + "/sway.log"); }

  // Sets the layout of every keyboard, those plugged in later too. sway
  // on the emulated processor may answer later than swaymsg waits (3 s):
  // the command is given again then.
  static void setLayout(const std::string& layout) {
    RunResult r;
    for (int attempt = 0; attempt < 10 && r.status != 0; ++attempt) {
      if (attempt) ::sleep(1);
      r = tolvo::test::run({"/usr/bin/swaymsg", "input * xkb_layout " + layout}, "", clientEnv(),
                           std::chrono::seconds(60));
    }
    ASSERT_EQ(r.status, 0) << "sway: setting the layout " << layout << " failed: " << r.out << r.err;
  }

  // A focused GTK entry of the session; fails the test with the reason
  // when the window does not come up focused.
  static std::unique_ptr<Child> openEntry() {
    EnvChanges env = clientEnv();
    env["GDK_BACKEND"] = "wayland";
    env["NO_AT_BRIDGE"] = "1";
    auto entry = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", sourcePath("tests/helper/tools/typing_gtk_entry.py"),
                                 "--when-idle"},
        env);
    const auto ready = entry->readLine(kWindowWait);
    EXPECT_EQ(ready.value_or("(nothing)"), "ready")
        << "GTK: the entry did not come up focused: " << entry->errSoFar() << "\nsway: " << swayLog();
    return entry;
  }

  // The entry's text once it equals `expected`, else the last text it
  // reported within the wait.
  static std::string textOf(Child& entry, const std::string& expected) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kTextWait;
    while (text != expected && std::chrono::steady_clock::now() < deadline) {
      const auto line = entry.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      const auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("text")) text = j.value("text", "");
    }
    return text;
  }

  static RunResult type(const std::string& text, const std::string& layout) {
    EnvChanges env = clientEnv();
    env["TOLVO_INPUT"] = "evdev";
    env["XKB_DEFAULT_LAYOUT"] = layout;
    return tolvo::test::run({binary("tolvo-helper"), "type", text}, "", env, std::chrono::seconds(120));
  }

  static inline std::string dir_;
  static inline std::string failure_;
  static inline EnvChanges session_;
};

TEST_F(CompositorTyping, TheEntryHoldsExactlyTheTypedTextOnEachLayout) {
  const struct {
    const char* layout;
    std::string text;
  } cases[] = {
      {"us", "The quick brown fox jumps over the lazy dog. 0123456789 ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
      {"de",
       "Gr\xc3\xb6\xc3\x9f" "e \xc3\xbc" "ber \xc3\x84pfel: \xc2\xa7$%&/()=?{[]}\\@\xe2\x82\xac "
       "Zw\xc3\xb6lf Boxk\xc3\xa4mpfer jagen Viktor quer \xc3\xbc" "ber den gro\xc3\x9f" "en Sylter Deich."},
      {"fr", "\xc3\xa0 \xc3\xa7" "a \xc3\xa9t\xc3\xa9 \xc3\xa8re o\xc3\xb9 \xe2\x82\xac 1234 ;:!,?. AZERTY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    setLayout(c.layout);
    const auto entry = openEntry();
    // A second text goes on where the first ended, through a new device.
    size_t cut = 0;
    for (int spaces = 0; spaces < 3; ++spaces) cut = c.text.find(' ', cut) + 1;
    const std::string first = c.text.substr(0, cut);
    const std::string second = c.text.substr(cut);
    RunResult r = type(first, c.layout);
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
    EXPECT_EQ(textOf(*entry, first), first) << "sway: " << swayLog();
    r = type(second, c.layout);
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
    EXPECT_EQ(textOf(*entry, c.text), c.text) << "sway: " << swayLog();
  }
}

TEST_F(CompositorTyping, ACharacterOffTheLayoutLeavesTheTextBeforeIt) {
  setLayout("de");
  const auto entry = openEntry();
  // The Cyrillic letter has no key on the German layout.
  const RunResult r = type("\xc3\xa4" "b\xd0\xb4" "cd", "de");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false),
            nlohmann::json({{"error", "The keyboard layout has no key for a character of the text"},
                            {"hint", "typed 2 of 5 characters"}}));
  EXPECT_EQ(textOf(*entry, "\xc3\xa4" "b"), "\xc3\xa4" "b");
  // Nothing more arrives after the stop.
  const auto more = entry->readLine(std::chrono::seconds(3));
  EXPECT_FALSE(more) << *more;
}

}  // namespace
