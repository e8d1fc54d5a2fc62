// Typing, keys, press and paste on a Wayland session: the built
// tolvo-helper against a headless sway, into a native Wayland window and a
// GTK 3 window running natively, on two session layouts. The text must
// arrive exactly whatever the layout, and nothing may be answered ok that
// did not arrive.

#include "tests/helper/tools/wayland_desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>

namespace {

using tolvo::test::binary;
using tolvo::test::HeadlessSway;
using tolvo::test::run;
using tolvo::test::RunResult;
using tolvo::test::WaylandDesktop;
using tolvo::test::WaylandGtkField;
using tolvo::test::WaylandKeyWindow;

// xkb keycodes (evdev + 8) of the keys the uploaded keymap puts at their US
// places.
constexpr unsigned kReturnKey = 36, kTabKey = 23, kEscapeKey = 9, kSpaceKey = 65, kVKey = 55;
constexpr unsigned kControlKey = 37;
constexpr unsigned kControlMask = 0x4;

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;  // what the window holds afterwards
};

std::string longText() {
  const std::string pieces[] = {"Hello, world. ", "\xc3\xa0\xc3\xa9\xc3\xae\xc3\xb5\xc3\xbc ",
                                "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ", "\xf0\x9f\x98\x80 ",
                                "~^`'\"@#$%&*()[]{}<>|\\/ ", "\xd0\x9f\xd1\x80\xd0\xb8 "};
  std::string out;
  for (size_t i = 0; out.size() < 2000 || i % 6 != 0; ++i) out += pieces[i % 6];
  return out;
}

// Dictated Chinese: more distinct characters than the keymap has spare
// keys, many of them repeated, in a fixed pseudo-random order.
std::string manyDistinctCharacters(size_t count) {
  std::string out;
  uint32_t state = 7;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    const char32_t c = 0x4E00 + 3 * ((state >> 16) % 296);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

const std::vector<TextCase>& textCases() {
  static const std::vector<TextCase> cases = {
      {"ascii", "The quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*()_+{}|:\"<>?",
       "The quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*()_+{}|:\"<>?"},
      {"accents", "\xc3\xa0\xc3\xa9\xc3\xae\xc3\xb5\xc3\xbc \xc3\x9f \xc3\x85 \xe2\x82\xac e\xcc\x81",
       "\xc3\xa0\xc3\xa9\xc3\xae\xc3\xb5\xc3\xbc \xc3\x9f \xc3\x85 \xe2\x82\xac e\xcc\x81"},
      {"cjk", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xe4\xb8\xad\xe6\x96\x87",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xe4\xb8\xad\xe6\x96\x87"},
      // family (man ZWJ woman ZWJ girl), a flag, a thumbs-up with a skin tone
      {"emoji", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
       "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
      {"breaks and tabs", "one\ntwo\r\nthree\tfour\x01", "one\ntwo\nthree\tfour"},
      {"2000 characters", longText(), longText()},
      {"296 distinct CJK characters", manyDistinctCharacters(1200), manyDistinctCharacters(1200)},
  };
  return cases;
}

RunResult helper(const WaylandDesktop& desktop, const std::vector<std::string>& args,
                 const tolvo::test::EnvChanges& extra = {}) {
  std::vector<std::string> argv{binary("tolvo-helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = desktop.clientEnv();
  for (const auto& [k, v] : extra) env[k] = v;
  return run(argv, "", env, std::chrono::seconds(60));
}

class TypingOnSway : public ::testing::TestWithParam<std::string> {
 protected:
  // One sway per layout for the suite, started by the first test that needs
  // it so that one that cannot start fails that test.
  static WaylandDesktop& desktop() {
    auto& d = desktops()[GetParam()];
    if (!d) d = std::make_unique<WaylandDesktop>(HeadlessSway::Options{.layout = GetParam()});
    return *d;
  }
  static void TearDownTestSuite() { desktops().clear(); }
  static std::map<std::string, std::unique_ptr<WaylandDesktop>>& desktops() {
    static std::map<std::string, std::unique_ptr<WaylandDesktop>> all;
    return all;
  }
};

TEST_P(TypingOnSway, EveryTextArrivesExactlyInANativeWindow) {
  for (const auto& c : textCases()) {
    SCOPED_TRACE(c.name);
    WaylandKeyWindow window(desktop());
    const auto r = helper(desktop(), {"type", c.text});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(window.textUntil(c.expected), c.expected);
  }
}

TEST_P(TypingOnSway, EveryTextArrivesExactlyInAGtkWindow) {
  for (const auto& c : textCases()) {
    SCOPED_TRACE(c.name);
    WaylandGtkField field(desktop());
    // The field's reports are read while it is typed into: a field whose
    // output nobody reads blocks, and a blocked field reads no keys.
    tolvo::test::Child typing({binary("tolvo-helper"), "type", c.text}, desktop().clientEnv());
    EXPECT_EQ(field.textUntil(c.expected, std::chrono::seconds(30)), c.expected) << field.errors();
    EXPECT_EQ(typing.readLine(std::chrono::seconds(60)), "{\"ok\":true}") << typing.errSoFar();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypingOnSway, ::testing::Values("us", "de"));

class KeysOnSway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() { desktop_.reset(); }
  void SetUp() override {
    if (!desktop_) desktop_ = std::make_unique<WaylandDesktop>();
  }
  static std::unique_ptr<WaylandDesktop> desktop_;
};

std::unique_ptr<WaylandDesktop> KeysOnSway::desktop_;

// The keys a window received, as (down, keycode, modifiers) lines.
std::vector<std::string> strokes(const std::vector<WaylandKeyWindow::Key>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    out.push_back(std::string(k.down ? "down " : "up ") + std::to_string(k.keycode) + " " +
                  std::to_string(k.modifiers));
  }
  return out;
}

TEST_F(KeysOnSway, NamedKeysPressTheirKeysWithNoModifier) {
  const struct {
    const char* name;
    unsigned keycode;
    const char* answer;
  } cases[] = {
      {"Enter", kReturnKey, R"({"code":36,"key":"enter","ok":true})"},
      {"tab", kTabKey, R"({"code":48,"key":"tab","ok":true})"},
      {"ESC", kEscapeKey, R"({"code":53,"key":"esc","ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaylandKeyWindow window(*desktop_);
    const auto r = helper(*desktop_, {"key", c.name});
    EXPECT_EQ(r.out, std::string(c.answer) + "\n") << r.err;
    const std::string k = std::to_string(c.keycode);
    EXPECT_EQ(strokes(window.keysUntilQuiet()),
              (std::vector<std::string>{"down " + k + " 0", "up " + k + " 0"}));
  }
}

TEST_F(KeysOnSway, PressHoldsTheKeyAndPasteHoldsControlAroundV) {
  {
    WaylandKeyWindow window(*desktop_);
    const auto r = helper(*desktop_, {"press", "49", "100"});
    EXPECT_EQ(r.out, "{\"code\":49,\"ms\":100,\"ok\":true}\n") << r.err;
    EXPECT_EQ(strokes(window.keysUntilQuiet()),
              (std::vector<std::string>{"down 65 0", "up 65 0"}));
  }
  {
    WaylandKeyWindow window(*desktop_);
    const auto r = helper(*desktop_, {"paste"});
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
    const std::string c = std::to_string(kControlKey), v = std::to_string(kVKey),
                      mask = std::to_string(kControlMask);
    // The modifiers a key shows are those in force before it; Control's own
    // press comes with none, its release with Control still counted.
    EXPECT_EQ(strokes(window.keysUntilQuiet()),
              (std::vector<std::string>{"down " + c + " 0", "down " + v + " " + mask,
                                        "up " + v + " " + mask, "up " + c + " " + mask}));
  }
}

TEST_F(KeysOnSway, PasteInsertsTheClipboardIntoAGtkWindow) {
  WaylandGtkField field(*desktop_);
  const std::string clip = "pasted \xc3\xa9\xe6\x97\xa5";
  // wl-copy serves the clipboard for as long as it runs; wait until the
  // clipboard holds the text.
  tolvo::test::Child copy({"/usr/bin/wl-copy", "--foreground", clip}, desktop_->clientEnv());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string held;
  while (held != clip && std::chrono::steady_clock::now() < deadline) {
    held = run({"/usr/bin/wl-paste", "--no-newline"}, "", desktop_->clientEnv(), std::chrono::seconds(5)).out;
  }
  ASSERT_EQ(held, clip) << copy.errSoFar();
  const auto r = helper(*desktop_, {"paste"});
  EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
  EXPECT_EQ(field.textUntil(clip), clip);
}

TEST_F(KeysOnSway, WithoutACompositorNothingIsAnsweredOk) {
  const tolvo::test::EnvChanges gone{{"WAYLAND_DISPLAY", "wayland-none"}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"type", "x"}, {"key", "enter"}, {"paste"}, {"keys"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = helper(*desktop_, args, gone);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "{\"error\":\"Accessibility permission is off\",\"hint\":\"Linux: the Wayland "
              "compositor wayland-none does not answer (WAYLAND_DISPLAY, XDG_RUNTIME_DIR)\"}\n");
  }
  // The commands that never fail still answer.
  EXPECT_EQ(helper(*desktop_, {"trusted"}, gone).out, "{\"trusted\":false}\n");
  EXPECT_EQ(helper(*desktop_, {"selection"}, gone).out, "{\"selected\":\"\"}\n");
}

TEST(TypingOnSwayLost, ACompositorGoneMidTextIsAFailureWithTheShareSent) {
  // A text long enough to take seconds (bursts with pauses); the compositor
  // is killed once the window has its first keys: the command must not
  // answer ok, and says how much went out before.
  WaylandDesktop desktop;
  WaylandKeyWindow window(desktop);
  const std::string text(20000, 'a');
  std::vector<std::string> argv{binary("tolvo-helper"), "type", text};
  tolvo::test::Child typing(argv, desktop.clientEnv());
  ASSERT_TRUE(window.nextKey(std::chrono::seconds(30))) << typing.errSoFar();
  ASSERT_EQ(::kill(desktop.sway().pid(), SIGKILL), 0);
  const auto line = typing.readLine(std::chrono::seconds(60));
  EXPECT_EQ(typing.wait(std::chrono::seconds(60)), 1);
  ASSERT_TRUE(line) << typing.errSoFar();
  const auto answer = nlohmann::json::parse(*line);
  EXPECT_EQ(answer.value("error", ""), "The application did not take the typed text") << *line;
  std::smatch typed;
  const std::string hint = answer.value("hint", "");
  ASSERT_TRUE(std::regex_match(hint, typed, std::regex("typed ([0-9]+) of 20000 characters"))) << hint;
  EXPECT_LT(std::stoul(typed[1]), 20000u);
}

// Characters of `text` that a window got, as a count of its UTF-8 bytes
// here: the texts below are ASCII.
std::string asciiText(size_t length) {
  std::string out;
  for (size_t i = 0; out.size() < length; ++i) out += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
  return out;
}

// "typed N of M characters" of a failure line: N, after checking M.
size_t typedOf(const std::string& line, size_t total) {
  const auto answer = nlohmann::json::parse(line);
  EXPECT_EQ(answer.value("error", ""), "The application did not take the typed text") << line;
  std::smatch typed;
  const std::string hint = answer.value("hint", "");
  const std::regex pattern("typed ([0-9]+) of " + std::to_string(total) + " characters");
  if (!std::regex_match(hint, typed, pattern)) {
    ADD_FAILURE() << "no typed-N-of-M hint: " << line;
    return 0;
  }
  return std::stoul(typed[1]);
}

TEST(TypingOnSwayFocus, TypingStopsWhenTheWindowLosesTheFocusOrGoesAway) {
  // The window the text began in gets exactly the characters the answer
  // counts, give or take the one piece in flight when the focus moved; the
  // window that takes the focus gets at most that piece.
  constexpr size_t kPiece = 8;
  const std::string text = asciiText(3600);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the window killed" : "the focus moved");
    WaylandDesktop desktop;
    WaylandKeyWindow other(desktop);
    auto first = std::make_unique<WaylandKeyWindow>(desktop);
    tolvo::test::Child typing({binary("tolvo-helper"), "type", text}, desktop.clientEnv());
    ASSERT_TRUE(first->nextKey(std::chrono::seconds(30))) << typing.errSoFar();
    if (killed) {
      ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    } else {
      desktop.sway().command("[pid=" + std::to_string(other.pid()) + "] focus");
    }
    const auto line = typing.readLine(std::chrono::seconds(120));
    EXPECT_EQ(typing.wait(std::chrono::seconds(60)), 1);
    ASSERT_TRUE(line) << typing.errSoFar();
    const size_t taken = typedOf(*line, text.size());
    EXPECT_LT(taken, text.size());
    if (!killed) {
      const std::string got = first->textUntil(text.substr(0, taken), std::chrono::seconds(2));
      EXPECT_EQ(got.substr(0, taken), text.substr(0, taken));
      EXPECT_LE(got.size(), taken + kPiece);
    }
    first.reset();
    EXPECT_LE(other.textUntil(std::string(kPiece + 1, '-'), std::chrono::seconds(2)).size(), kPiece);
  }
}

TEST(TypingOnSwayFocus, AWindowThatReadsNothingStopsTheTextAtWhatItRead) {
  // A stopped window reads no key: typing waits for it, then answers with
  // the characters it read (none here), and the window, let go on, gets the
  // text from its start, in order, and at least that many characters.
  WaylandDesktop desktop;
  WaylandKeyWindow window(desktop);
  const std::string text = asciiText(3000);
  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  const auto r = helper(desktop, {"type", text});
  ::kill(window.pid(), SIGCONT);
  EXPECT_EQ(r.status, 1);
  const size_t taken = typedOf(r.out.substr(0, r.out.find('\n')), text.size());
  EXPECT_LT(taken, 1000u);
  const std::string got = window.textUntil(text, std::chrono::seconds(3));
  EXPECT_GE(got.size(), taken);
  EXPECT_EQ(got, text.substr(0, got.size()));
}

TEST(TypingOnSwayFocus, ALayoutChangeOrReloadDuringATextNeverGarblesIt) {
  // sway gives its own keymap to every keyboard, the virtual ones too, when
  // the input configuration changes: the text either arrives exactly, or
  // the answer counts a prefix that did.
  const std::string text = asciiText(1290) + "\xc3\xa9\xe6\x97\xa5";
  for (const std::string command : {"input type:keyboard xkb_layout de", "reload"}) {
    SCOPED_TRACE(command);
    WaylandDesktop desktop;
    WaylandKeyWindow window(desktop);
    tolvo::test::Child typing({binary("tolvo-helper"), "type", text}, desktop.clientEnv());
    ASSERT_TRUE(window.nextKey(std::chrono::seconds(30))) << typing.errSoFar();
    desktop.sway().command(command);
    const auto line = typing.readLine(std::chrono::seconds(120));
    const auto status = typing.wait(std::chrono::seconds(60));
    ASSERT_TRUE(line) << typing.errSoFar();
    const std::string got = window.textUntil(text, std::chrono::seconds(2));
    if (*line == "{\"ok\":true}") {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(got, text);
    } else {
      EXPECT_EQ(status, 1);
      const size_t taken = typedOf(*line, 1292);
      EXPECT_EQ(got.substr(0, taken), text.substr(0, taken));
    }
  }
}

TEST(TypingOnSwayLock, TwoTextsAtOnceArriveOneAfterTheOther) {
  WaylandDesktop desktop;
  WaylandKeyWindow window(desktop);
  const std::string xs(300, 'x'), ys(300, 'y');
  tolvo::test::Child one({binary("tolvo-helper"), "type", xs}, desktop.clientEnv());
  tolvo::test::Child two({binary("tolvo-helper"), "type", ys}, desktop.clientEnv());
  EXPECT_EQ(one.readLine(std::chrono::seconds(60)), "{\"ok\":true}") << one.errSoFar();
  EXPECT_EQ(two.readLine(std::chrono::seconds(60)), "{\"ok\":true}") << two.errSoFar();
  const std::string got = window.textUntil(xs + ys);
  EXPECT_TRUE(got == xs + ys || got == ys + xs) << got;
}

TEST_F(KeysOnSway, PressFailsForACodeWithNoKeyOrACompositorGone) {
  for (const int code : {63, 127, 300, 1000}) {
    SCOPED_TRACE(code);
    WaylandKeyWindow window(*desktop_);
    const auto r = helper(*desktop_, {"press", std::to_string(code), "50"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"error\":\"No key for code " + std::to_string(code) + "\"}\n") << r.err;
    EXPECT_TRUE(window.keysUntilQuiet().empty());
  }
  WaylandDesktop own;
  WaylandKeyWindow window(own);
  tolvo::test::Child pressing({binary("tolvo-helper"), "press", "0", "3000"}, own.clientEnv());
  ASSERT_TRUE(window.nextKey(std::chrono::seconds(30))) << pressing.errSoFar();
  ASSERT_EQ(::kill(own.sway().pid(), SIGKILL), 0);
  EXPECT_EQ(pressing.readLine(std::chrono::seconds(30)),
            "{\"error\":\"Lost the connection to the Wayland compositor\"}");
  EXPECT_EQ(pressing.wait(std::chrono::seconds(30)), 1);
}

TEST_F(KeysOnSway, AHeldLetterDoesNotRepeat) {
  // GTK repeats held keys itself (sway's default: after 600 ms, 25 a
  // second) unless the keymap says a key does not repeat.
  WaylandGtkField field(*desktop_);
  const auto r = helper(*desktop_, {"press", "0", "1500"});
  EXPECT_EQ(r.out, "{\"code\":0,\"ms\":1500,\"ok\":true}\n") << r.err;
  EXPECT_EQ(field.textUntil("aa", std::chrono::seconds(2)), "a");
}

TEST(TypingOnSwayWithXWayland, ANativeWindowInFrontGetsTheTextThoughDisplayIsSet) {
  WaylandDesktop desktop(HeadlessSway::Options{.xwayland = true});
  ASSERT_FALSE(desktop.sway().xDisplay().empty());
  const std::string text = "native \xc3\xa9 \xe6\x97\xa5";
  {
    WaylandKeyWindow window(desktop);
    const auto r = helper(desktop, {"type", text});
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
    EXPECT_EQ(window.textUntil(text), text);
  }
  // An X client of the same session gets the same keys through XWayland,
  // and "front" names it by its X class.
  WaylandGtkField xField(desktop, true, "x11");
  const auto r = helper(desktop, {"type", text});
  EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
  EXPECT_EQ(xField.textUntil(text), text);
  // Keys given to new characters once the spare keys ran out, too.
  const std::string many = text + manyDistinctCharacters(600);
  tolvo::test::Child again({binary("tolvo-helper"), "type", manyDistinctCharacters(600)},
                           desktop.clientEnv());
  EXPECT_EQ(xField.textUntil(many, std::chrono::seconds(30)), many);
  EXPECT_EQ(again.readLine(std::chrono::seconds(60)), "{\"ok\":true}") << again.errSoFar();
  const auto front = nlohmann::json::parse(helper(desktop, {"front"}).out);
  EXPECT_EQ(front.value("pid", 0), xField.pid()) << front;
  EXPECT_EQ(front.value("name", ""), "Typing_gtk_entry.py") << front;
}

}  // namespace
