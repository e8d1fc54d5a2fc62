// The push-to-talk road as the host drives it, with every program built
// here: the key stream swallows Right Alt, the output is muted while the
// user speaks, the speech goes at real-time pace into tolvo-stt --stdin,
// the release ends the recording, the finals go through tolvo-llm --serve
// (the stub model server makes a sentence of them) and tolvo-helper types
// the reply into the focused GTK entry.

#include "tests/e2e/e2e_desktop.h"
#include "tests/llm/fakes/stub_server.h"
#include "tests/support/librivox.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {
namespace {

// The push-to-talk road needs no model download: every tolvo-stt
// started here runs on pocketsphinx, not on the default engine.
[[maybe_unused]] const bool kPocketsphinxChosen = ::setenv("TOLVO_STT_ENGINE", "pocketsphinx", 1) == 0;

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The X keycode of Right Alt (evdev + 8) and the key code the host swallows.
constexpr unsigned kXAltR = 108;
constexpr int kAltRightCode = 61;
// The host hands audio over as it records: 100 ms of 16 kHz mono per write.
constexpr int kSampleRate = 16000;
constexpr size_t kChunkSamples = kSampleRate / 10;
constexpr auto kChunkTime = milliseconds(100);
// Bounds a hang of one program's answer; never a measure of speed.
constexpr auto kAnswerLimit = seconds(60);
// The sink's volume before the road, so that a restore to the default shows.
constexpr const char* kUserVolume = "37%";
// How often the context is asked when its time budget runs out.
constexpr int kContextAttempts = 20;
// The field's application as the context names it: GTK's program class,
// made from the script's file name.
const std::string kFieldApp = "Typing_gtk_entry.py";

const std::string kSpeech = sourcePath("samples/speech.wav");
const std::string kSpeechText = "he might even have been made amiable himself";

std::vector<int16_t> speechSamples() {
  SF_INFO info{};
  SNDFILE* file = sf_open(kSpeech.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + kSpeech + ": " + sf_strerror(nullptr));
  if (info.samplerate != kSampleRate || info.channels != 1) {
    sf_close(file);
    throw std::runtime_error(kSpeech + " is not 16 kHz mono");
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames));
  samples.resize(static_cast<size_t>(sf_readf_short(file, samples.data(), info.frames)));
  sf_close(file);
  return samples;
}

// The next line of `child` that parses as a JSON object and satisfies
// `wanted`; lines before it are skipped. Fails the test on a hang.
template <typename Wanted>
json nextLine(Child& child, const std::string& who, Wanted wanted) {
  for (;;) {
    const auto line = child.readLine(kAnswerLimit);
    if (!line) {
      ADD_FAILURE() << who << " gave no expected line; stderr: " << child.errSoFar();
      return json();
    }
    const json j = json::parse(*line, nullptr, false);
    if (j.is_object() && wanted(j)) return j;
  }
}

class KeyPoster {
 public:
  explicit KeyPoster(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open " + display);
  }
  ~KeyPoster() { XCloseDisplay(dpy_); }
  KeyPoster(const KeyPoster&) = delete;
  KeyPoster& operator=(const KeyPoster&) = delete;
  void post(unsigned keycode, bool down) {
    XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

TEST(PushToTalk, SpokenWordsArriveInTheFocusedFieldThroughTheWholeRoad) {
  PushToTalkDesktop desktop;
  llm::test::StubServer stub({"--sentence"});
  ReportingField field(desktop);
  KeyPoster keyboard(desktop.display());
  const auto& pulse = desktop.pulse();
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "test_null", kUserVolume}).status, 0);
  const std::string muteBefore = pulse.pactl({"get-sink-mute", "test_null"}).out;
  const std::string volumeBefore = pulse.pactl({"get-sink-volume", "test_null"}).out;
  ASSERT_EQ(muteBefore, "Mute: no\n");

  // The host starts the key stream and names its push-to-talk key.
  Child keys({binary("tolvo-helper"), "keys"}, desktop.env());
  ASSERT_EQ(nextLine(keys, "keys", [](const json& j) { return j["type"] == "ready"; })["backend"],
            "cgevent");
  keys.write("swallow 61\n");
  ASSERT_EQ(nextLine(keys, "keys", [](const json& j) { return j["type"] == "swallow"; })["codes"],
            json::array({kAltRightCode}));

  // The user presses Right Alt; on the press the host mutes the output and
  // starts recording.
  keyboard.post(kXAltR, true);
  const json press = nextLine(keys, "keys", [](const json& j) { return j.contains("code"); });
  EXPECT_EQ(press["type"], "down");
  EXPECT_EQ(press["code"], kAltRightCode);
  EXPECT_EQ(press["key"], "AltRight");
  const auto on = run({binary("tolvo-helper"), "mute", "on"}, "", desktop.env(), kAnswerLimit);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(json::parse(on.out),
            json({{"ok", true}, {"wasMuted", false}, {"saved", true}, {"method", "mute"}}));
  EXPECT_EQ(pulse.pactl({"get-sink-mute", "test_null"}).out, "Mute: yes\n");

  Child stt({binary("tolvo-stt"), "--stdin"}, desktop.env());
  const auto samples = speechSamples();
  auto due = std::chrono::steady_clock::now();
  for (size_t at = 0; at < samples.size(); at += kChunkSamples) {
    const size_t n = std::min(kChunkSamples, samples.size() - at);
    stt.write(std::string(reinterpret_cast<const char*>(samples.data() + at), n * 2));
    due += kChunkTime;
    std::this_thread::sleep_until(due);
  }

  // The release ends the recording: the host closes the audio stream and
  // builds the transcript from the finals, in order, until "done".
  keyboard.post(kXAltR, false);
  const json release = nextLine(keys, "keys", [](const json& j) { return j.contains("code"); });
  EXPECT_EQ(release["type"], "up");
  EXPECT_EQ(release["code"], kAltRightCode);
  stt.closeStdin();
  std::string transcript;
  for (;;) {
    const json event = nextLine(stt, "tolvo-stt", [](const json& j) { return j.contains("type"); });
    if (event.is_null() || event["type"] == "done") break;
    ASSERT_NE(event["type"], "error") << event.dump();
    if (event["type"] == "final" && !event["text"].get<std::string>().empty()) {
      transcript += (transcript.empty() ? "" : " ") + event["text"].get<std::string>();
    }
  }
  EXPECT_EQ(stt.wait(kAnswerLimit), 0) << stt.errSoFar();
  EXPECT_LE(wordErrorRate(words(kSpeechText), words(transcript)), 0.5) << transcript;
  ASSERT_FALSE(transcript.empty());

  const auto off = run({binary("tolvo-helper"), "mute", "off"}, "", desktop.env(), kAnswerLimit);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(json::parse(off.out), json({{"ok", true}, {"restored", true}, {"wasMuted", false}}));
  EXPECT_EQ(pulse.pactl({"get-sink-mute", "test_null"}).out, muteBefore);
  EXPECT_EQ(pulse.pactl({"get-sink-volume", "test_null"}).out, volumeBefore);

  // The transcript goes through the language model; its reply is typed.
  Child llm({binary("tolvo-llm"), "--serve"}, llm::test::llmEnv(stub.url(), desktop.env()));
  llm.write(json({{"id", 1}, {"prompt", transcript}}).dump() + "\n");
  const json reply = nextLine(llm, "tolvo-llm", [](const json& j) { return j.contains("id"); });
  std::string expected = transcript;
  expected[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(expected[0])));
  expected += ".";
  ASSERT_EQ(reply, json({{"id", 1}, {"text", expected}}));
  llm.closeStdin();
  EXPECT_EQ(llm.wait(kAnswerLimit), 0) << llm.errSoFar();

  const auto typed = run({binary("tolvo-helper"), "type", reply["text"].get<std::string>()}, "",
                         desktop.env(), kAnswerLimit);
  EXPECT_EQ(typed.out, "{\"ok\":true}\n") << typed.err;
  EXPECT_EQ(field.textUntil(expected, kAnswerLimit), expected);
  // A fallback answer (every value empty: the 0.1 s budget ran out on a
  // starved machine) is asked again; the reads themselves are under test.
  const json fallback = {{"app", ""}, {"selected", ""}, {"before", ""}, {"after", ""}};
  RunResult context;
  json read;
  for (int attempt = 0; attempt < kContextAttempts && (read.is_null() || read == fallback);
       ++attempt) {
    context = run({binary("tolvo-helper"), "context"}, "", desktop.env(), kAnswerLimit);
    read = json::parse(context.out);
  }
  EXPECT_EQ(read["app"], kFieldApp) << context.out;
  EXPECT_EQ(read["before"], expected) << context.out;
  EXPECT_EQ(read["selected"], "");
  EXPECT_EQ(read["after"], "");

  // The window never saw Right Alt, neither its press nor its release.
  int presses = 0, releases = 0;
  for (const auto& key : field.keysUntilQuiet()) {
    if (key.keycode != static_cast<int>(kXAltR)) continue;
    (key.press ? presses : releases) += 1;
  }
  EXPECT_EQ(presses, 0);
  EXPECT_EQ(releases, 0);
  keys.write("quit\n");
  EXPECT_EQ(keys.wait(kAnswerLimit), 0) << keys.errSoFar();
}

}  // namespace
}  // namespace tolvo::test
