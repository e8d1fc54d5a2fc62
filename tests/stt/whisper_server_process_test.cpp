// tolvo-stt on a whisper server (TOLVO_STT_URL), against the stub server
// tests/stt/whisper_stub.py: every mode's exact lines and statuses, what is
// sent, the loopback rule, and a live stream's requests under slow and hung
// answers.

#include "speech/audio_file.h"
#include "speech/utterance_cuts.h"
#include "speech/whisper_server_client.h"
#include "tests/support/librivox.h"
#include "tests/support/process.h"
#include "tests/support/stub_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace tolvo::stt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tolvo::test::binary;

// A run's limit: far above what any of these runs takes, it only ends a hang.
constexpr auto kRunLimit = 60s;

std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(std::lround(seconds * speech::kEngineRate)));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  return out;
}
std::vector<int16_t> silence(double seconds) {
  return std::vector<int16_t>(static_cast<size_t>(std::lround(seconds * speech::kEngineRate)));
}
std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::string raw(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class WhisperStub {
 public:
  explicit WhisperStub(std::vector<std::string> args = {}, const json& script = json::array())
      : stub_("tests/stt/whisper_stub.py", withScript(std::move(args), script)) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(stub_.port()) + "/v1"; }
  std::vector<json> log() const { return stub_.log(); }
  std::vector<json> posts() const {
    std::vector<json> out;
    for (const auto& entry : log())
      if (entry.value("method", "") == "POST") out.push_back(entry);
    return out;
  }
  size_t closed() const {
    size_t n = 0;
    for (const auto& entry : log()) n += entry.value("event", "") == "closed";
    return n;
  }
  // A WAV file of `samples` at `rate` in the stub's folder.
  std::string wav(const std::string& name, const std::vector<int16_t>& samples,
                  uint32_t rate = 16000) const {
    std::string bytes = speech::wavFile(samples);
    for (int i = 0; i < 4; ++i) {
      bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
      bytes[28 + i] = static_cast<char>(((rate * 2) >> (8 * i)) & 0xFF);
    }
    const std::string path = stub_.folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::vector<std::string> withScript(std::vector<std::string> args, const json& script) {
    const std::string path = scriptDir_.path() + "/script.json";
    std::ofstream(path) << script.dump();
    args.insert(args.end(), {"--script", path});
    return args;
  }
  tolvo::test::TempDir scriptDir_;
  tolvo::test::StubProcess stub_;
};

tolvo::test::EnvChanges sttEnv(const std::string& url, const tolvo::test::EnvChanges& extra = {}) {
  tolvo::test::EnvChanges env = extra;
  env.try_emplace("TOLVO_STT_URL", url);
  env.try_emplace("TOLVO_STT_SERVER_MODEL", std::nullopt);
  return tolvo::test::withoutProxies(std::move(env));
}

tolvo::test::RunResult stt(const std::vector<std::string>& args, const tolvo::test::EnvChanges& env,
                           const std::string& input = "") {
  std::vector<std::string> argv = {binary("tolvo-stt")};
  argv.insert(argv.end(), args.begin(), args.end());
  return tolvo::test::run(argv, input, env, kRunLimit);
}

// `line` with the value of "wallSeconds" (a time taken) replaced by W.
std::string withoutWallTime(const std::string& line) {
  return std::regex_replace(line, std::regex(R"("wallSeconds":[0-9.e-]+)"), "\"wallSeconds\":W");
}

// The stub's default answer for one second of audio, as a result line.
std::string oneSecond(const std::string& path = "") {
  return R"({"audioSeconds":1,"engine":"SpeechTranscriber","locale":"en-US",)" +
         (path.empty() ? "" : R"("path":")" + std::regex_replace(path, std::regex("/"), "\\/") + "\",") +
         R"("segments":[)"
         R"({"confidence":0.7788007830714049,"end":0.5,"start":0,"text":"heard"},)"
         R"({"confidence":0.7788007830714049,"end":1,"start":0.5,"text":"1.00 s"}],)"
         R"("text":"heard 1.00 s","type":"result","wallSeconds":W})";
}

TEST(WhisperServerFile, SendsA16kHzWavAndWritesTheResult) {
  WhisperStub stub({"--models", "base.en,large"});
  const std::string one = stub.wav("one.wav", tone(1.0));
  auto r = stt({one}, sttEnv(stub.url()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutWallTime(r.out), oneSecond() + "\n");

  // An 8 kHz file goes out at 16 kHz; the locale's language and the named
  // model go with it.
  const std::string half = stub.wav("half.wav", tone(0.25), 8000);  // 0.5 s at 8 kHz
  r = stt({"--locale", "de_DE", half}, sttEnv(stub.url(), {{"TOLVO_STT_SERVER_MODEL", "large"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"("locale":"de-DE".*"text":"heard 0.50 s")")))
      << r.out;

  const auto posts = stub.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["samples"], 16000);
  EXPECT_EQ(posts[0]["wav_header"], "RIFFWAVEfmt ");
  EXPECT_EQ(posts[0]["fields"],
            json::parse(R"({"response_format":["verbose_json"],"temperature":["0"],
                "timestamp_granularities[]":["word","segment"],"language":["en"]})"));
  EXPECT_EQ(posts[1]["samples"], 8000);
  EXPECT_EQ(posts[1]["fields"]["language"], json::array({"de"}));
  EXPECT_EQ(posts[1]["fields"]["model"], json::array({"large"}));
}

// A server's word times past the audio sent are held to it, and a NUL or
// an escape sequence in its text never reaches the result line.
TEST(WhisperServerFile, AnswersAreHeldToTheAudioAndToPrintableText) {
  const json answer = json::parse(R"({"text":" a\u0000b late","segments":[
      {"start":0,"end":3,"text":" a\u0000b late","avg_logprob":0}],
      "words":[{"word":" a\u0000b","start":0.5,"end":1},
               {"word":" \u001blate","start":1e300,"end":1e300},
               {"word":" early","start":-1e300,"end":-1e300}]})");
  WhisperStub stub({}, json::array({answer}));
  const std::string three = stub.wav("three.wav", tone(3.0));
  const auto r = stt({three}, sttEnv(stub.url()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(withoutWallTime(r.out),
            R"({"audioSeconds":3,"engine":"SpeechTranscriber","locale":"en-US","segments":[)"
            R"({"confidence":1,"end":1,"start":0.5,"text":"ab"},)"
            R"({"end":3,"start":3,"text":"late"},)"
            R"({"confidence":1,"end":0,"start":0,"text":"early"}],)"
            R"("text":"ab late early","type":"result","wallSeconds":W})"
            "\n");
}

TEST(WhisperServerServe, OneConnectionForEveryFileAndErrorsPerFile) {
  WhisperStub stub({}, json::array({json{{"samples", 8000}, {"status", 500},
                                         {"body", {{"error", {{"message", "boom"}}}}}}}));
  const std::string one = stub.wav("one.wav", tone(1.0));
  const std::string bad = stub.wav("bad.wav", tone(0.5));
  const auto r = stt({"--serve"}, sttEnv(stub.url()), one + "\n" + bad + "\n\n" + one + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], R"({"locale":"en-US","type":"ready"})");
  EXPECT_EQ(withoutWallTime(out[1]), oneSecond(one));
  EXPECT_EQ(withoutWallTime(out[3]), oneSecond(one));
  EXPECT_EQ(out[2], R"({"message":"the speech server answered HTTP 500: boom","path":")" +
                        std::regex_replace(bad, std::regex("/"), "\\/") + R"(","type":"error"})");

  // The check, then three transcriptions, all on one connection.
  std::set<int> peers;
  for (const auto& entry : stub.log())
    if (entry.contains("peer")) peers.insert(entry["peer"].get<int>());
  EXPECT_EQ(stub.posts().size(), 3u);
  EXPECT_EQ(peers.size(), 1u);
}

TEST(WhisperServerFrame, StatusEnsureAndFailures) {
  WhisperStub stub({"--models", "base.en"});
  const auto env = sttEnv(stub.url());

  auto r = stt({"--status", "--locale", "fr-CA"}, env);
  EXPECT_EQ(r.status, 0);
  const auto status = json::parse(r.out);
  EXPECT_EQ(status["speechTranscriberAvailable"], "true");
  EXPECT_EQ(status["resolvedLocale"], "fr-CA");
  EXPECT_EQ(status["supportedLocales"], "fr-CA");
  EXPECT_EQ(status["installedLocales"], "fr-CA");
  EXPECT_EQ(status["assetStatus"], "installed");
  EXPECT_EQ(status["compatibleFormats"], "16000.0Hz/1ch");
  EXPECT_EQ(status["bestFormat"], "16000.0Hz/1ch");

  r = stt({"--ensure-model", "--locale", "de"}, env);
  EXPECT_EQ(r.out, "{\"locale\":\"de\",\"type\":\"ready\"}\n");
  EXPECT_EQ(r.status, 0);
  // A server without a model list (whisper.cpp's answers 404) answers all
  // the same.
  WhisperStub plain({"--no-models"});
  r = stt({"--ensure-model"}, sttEnv(plain.url()));
  EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");

  const std::string one = stub.wav("one.wav", tone(1.0));
  const int nobody = tolvo::test::unusedLoopbackPort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(nobody) + "/v1";
  struct Case {
    std::vector<std::string> args;
    tolvo::test::EnvChanges env;
    int status;
    std::string message;  // a regular expression
  };
  const Case cases[] = {
      {{"--ensure-model"}, sttEnv(stub.url(), {{"TOLVO_STT_SERVER_MODEL", "tiny"}}), 5,
       "model install failed: the speech server does not offer the model tiny"},
      {{one}, sttEnv(refused), 5, "model install failed: the speech server does not answer: .+"},
      {{"--serve"}, sttEnv(refused), 5, "warm-up failed: the speech server does not answer: .+"},
      {{one, "--no-download"}, sttEnv(refused), 5, "model not installed \\(status=supported\\)"},
      {{"--stdin"}, sttEnv(refused), 5, "model install failed: the speech server does not answer: .+"},
      // Not on this machine: unavailable, nothing sent, and the line says
      // which servers are used.
      {{one}, sttEnv("http://192.0.2.1:8080/v1"), 3,
       "SpeechTranscriber not available on this hardware \u2014 use --legacy \\(TOLVO_STT_URL "
       "http://192\\.0\\.2\\.1:8080/v1 is not a server on this machine: only http URLs of a "
       "loopback host \\(127\\.0\\.0\\.1, ::1, localhost\\) are used\\)"},
      {{one}, sttEnv("ftp://127.0.0.1/v1"), 3, ".+ \\(TOLVO_STT_URL ftp://127\\.0\\.0\\.1/v1 is not .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    r = stt(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto line = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << r.out;
    EXPECT_EQ(line["type"], "error");
    EXPECT_EQ(line["code"], std::to_string(c.status));
    EXPECT_TRUE(std::regex_match(line["message"].get<std::string>(), std::regex(c.message)))
        << line["message"];
    // Nothing is downloaded from a server that fails its check.
    EXPECT_EQ(r.err.find("downloading"), std::string::npos) << r.err;
  }
  // The server is asked once whether it answers with the model, within
  // one limit: the status question and the installation request share the
  // answer.
  WhisperStub offersBase({"--models", "base.en"});
  r = stt({"--ensure-model"}, sttEnv(offersBase.url(), {{"TOLVO_STT_SERVER_MODEL", "tiny"}}));
  EXPECT_EQ(r.status, 5);
  size_t checks = 0;
  for (const auto& entry : offersBase.log()) checks += entry.value("method", "") == "GET";
  EXPECT_EQ(checks, 1u);
  EXPECT_EQ(json::parse(stt({"--status"}, sttEnv("http://192.0.2.1:8080/v1")).out)
                ["speechTranscriberAvailable"],
            "false");

  // Answers that are not transcripts end the job as the engine failing.
  WhisperStub broken({}, json::array({json{{"raw", "<html>"}}, json{{"close", true}}}));
  const std::string brokenOne = broken.wav("one.wav", tone(1.0));
  r = stt({brokenOne}, sttEnv(broken.url()));
  EXPECT_EQ(r.out,
            "{\"code\":\"7\",\"message\":\"transcription failed: the speech server's answer is not "
            "JSON\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 7);
  r = stt({brokenOne}, sttEnv(broken.url()));
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("transcription failed: the speech server could "
                                                  "not be reached: .+")))
      << r.out;
  // Sent once, not again on a fresh connection.
  EXPECT_EQ(broken.posts().size(), 2u);
}

TEST(WhisperServerFrame, ProxiesAreIgnored) {
  WhisperStub server;
  WhisperStub proxy;
  const std::string one = server.wav("one.wav", tone(1.0));
  const std::string other = proxy.url().substr(0, proxy.url().size() - 3);
  const auto r = stt({one}, sttEnv(server.url(), {{"http_proxy", other}, {"HTTP_PROXY", other},
                                                  {"all_proxy", other}}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(server.posts().size(), 1u);
  EXPECT_TRUE(proxy.log().empty());
}

// libcurl is opened only when a server is used. Where the libcurl.so.4 found
// is not a library, or a library without curl's functions, the program
// still starts, says so in the failure line and sends nothing.
TEST(WhisperServerFrame, AnUnusableLibcurlIsNamedAndNothingIsSent) {
  WhisperStub stub({"--models", "base.en"});
  const std::string one = stub.wav("one.wav", tone(1.0));
  tolvo::test::TempDir notALibrary;
  std::ofstream(notALibrary.path() + "/libcurl.so.4") << "not a library\n";
  struct Library {
    std::string folder;
    std::string reason;  // a regular expression
  };
  const Library libraries[] = {
      {notALibrary.path(), "cannot load libcurl\\.so\\.4: .*/libcurl\\.so\\.4: .+"},
      {std::string(TOLVO_BUILD_DIR) + "/tests/not-curl",
       "cannot load libcurl\\.so\\.4: .*/not-curl/libcurl\\.so\\.4: undefined symbol: curl_\\w+"},
  };
  for (const auto& library : libraries) {
    SCOPED_TRACE(library.folder);
    const auto env = sttEnv(stub.url(), {{"LD_LIBRARY_PATH", library.folder}});
    for (const auto& [args, prefix] :
         {std::pair<std::vector<std::string>, std::string>{{one}, "model install failed: "},
          {{"--serve"}, "warm-up failed: "}}) {
      const auto r = stt(args, env, one + "\n");
      EXPECT_EQ(r.status, 5) << r.out << r.err;
      const auto line = json::parse(r.out, nullptr, false);
      ASSERT_TRUE(line.is_object()) << r.out << r.err;
      EXPECT_EQ(line["type"], "error");
      EXPECT_EQ(line["code"], "5");
      EXPECT_TRUE(std::regex_match(line["message"].get<std::string>(),
                                   std::regex(prefix + library.reason)))
          << line["message"];
      // The loader's words name the file it found.
      EXPECT_NE(line["message"].get<std::string>().find(library.folder + "/libcurl.so.4"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(stub.log().empty());
}

// Finals at pauses and at the end of input, with their stream times;
// partials, where the server answered one before its utterance ended, come
// before that utterance's final and cover its start.
TEST(WhisperServerLive, FinalsAtPausesAndAtTheEndOfInput) {
  WhisperStub stub;
  const auto audio = join({tone(1.0), silence(1.0), tone(1.5)});
  const auto r = stt({"--stdin"}, sttEnv(stub.url()), raw(audio));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> finals;
  std::vector<json> events;
  for (const auto& line : lines(r.out)) events.push_back(json::parse(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(R"({"text":"","type":"done"})"));
  double finalStart = -1;
  for (size_t i = events.size() - 1; i-- > 0;) {
    if (events[i]["type"] == "final") {
      finals.insert(finals.begin(), events[i].dump());
      finalStart = events[i]["start"].get<double>();
    } else {
      EXPECT_EQ(events[i]["type"], "partial");
      EXPECT_EQ(events[i]["start"].get<double>(), finalStart) << events[i];
    }
  }
  const std::vector<std::string> expected = {
      R"({"end":1.3,"start":0,"text":"heard 1.30 s","type":"final"})",
      R"({"end":3.5,"start":1.8,"text":"heard 1.70 s","type":"final"})"};
  ASSERT_EQ(finals.size(), 2u) << r.out;
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(json::parse(finals[i]), json::parse(expected[i]));
}

// Writes `audio` in 100 ms chunks at about the speed it would be spoken.
void speak(tolvo::test::Child& child, const std::vector<int16_t>& audio) {
  const std::string bytes = raw(audio);
  for (size_t at = 0; at < bytes.size(); at += 3200) {
    child.write(bytes.substr(at, 3200));
    std::this_thread::sleep_for(100ms);
  }
  child.closeStdin();
}

std::vector<std::string> allLines(tolvo::test::Child& child) {
  std::vector<std::string> out;
  while (auto line = child.readLine(kRunLimit)) out.push_back(*line);
  return out;
}

// A partial goes out only when the previous answer has come back: while
// the first one is held for 3 s, the growing utterance is not queued half a
// second at a time but sent once, as it is when the answer arrives.
TEST(WhisperServerLive, NoQueueOfPartialsBehindASlowAnswer) {
  WhisperStub stub({}, json::array({json{{"samples", 8000}, {"delay_ms", 3000}}}));
  tolvo::test::Child child({binary("tolvo-stt"), "--stdin"}, sttEnv(stub.url()));
  speak(child, tone(4.5));
  const auto out = allLines(child);
  EXPECT_EQ(child.wait(kRunLimit), 0);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.front(), R"({"end":0.5,"start":0,"text":"heard 0.50 s","type":"partial"})");
  EXPECT_EQ(out[out.size() - 2], R"({"end":4.5,"start":0,"text":"heard 4.50 s","type":"final"})");
  EXPECT_EQ(out.back(), R"({"text":"","type":"done"})");

  const auto posts = stub.posts();
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0]["samples"], 8000);
  // Queued offers would have sent 1.0 s, 1.5 s, ... next.
  EXPECT_GE(posts[1]["samples"].get<int>(), 32000) << posts[1];
  for (size_t i = 1; i < posts.size(); ++i)
    EXPECT_GE(posts[i]["samples"].get<int>(), posts[i - 1]["samples"].get<int>());
}

// The end of input does not wait for a partial that is not answered: that
// request is abandoned (its connection closed) and the final goes at once.
TEST(WhisperServerLive, EndOfInputFinalDoesNotWaitForAHungPartial) {
  WhisperStub stub({}, json::array({json{{"samples", 8000}, {"hang", true}}}));
  tolvo::test::Child child({binary("tolvo-stt"), "--stdin"}, sttEnv(stub.url()));
  speak(child, tone(1.0));
  const auto out = allLines(child);
  EXPECT_EQ(child.wait(kRunLimit), 0);
  const std::vector<std::string> expected = {
      R"({"end":1,"start":0,"text":"heard 1.00 s","type":"final"})", R"({"text":"","type":"done"})"};
  EXPECT_EQ(out, expected);
  const auto posts = stub.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["samples"], 8000);
  EXPECT_EQ(posts[1]["samples"], 16000);
  EXPECT_NE(posts[1]["peer"], posts[0]["peer"]);
  for (int i = 0; i < 100 && stub.closed() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stub.closed(), 1u);
}

// The utterances the program cuts `audio` into, as the stub answers their
// finals: {"end","start","text","type":"final"}.
std::vector<json> expectedFinals(const std::vector<int16_t>& audio) {
  speech::PauseDetector detector;
  std::vector<speech::Utterance> cut;
  for (size_t at = 0; at < audio.size(); at += 1600) {
    const auto end = audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + 1600));
    for (auto& u : detector.push({audio.begin() + static_cast<std::ptrdiff_t>(at), end}))
      cut.push_back(std::move(u));
  }
  if (auto last = detector.finish()) cut.push_back(std::move(*last));
  std::vector<json> out;
  for (const auto& u : cut) {
    char text[64];
    std::snprintf(text, sizeof text, "heard %.2f s", static_cast<double>(u.samples.size()) / 16000);
    out.push_back({{"start", u.start()}, {"end", u.end()}, {"text", text}, {"type", "final"}});
  }
  return out;
}

void expectFinals(const std::vector<json>& events, const std::vector<json>& want) {
  std::vector<json> finals;
  for (const auto& event : events)
    if (event["type"] == "final") finals.push_back(event);
  ASSERT_EQ(finals.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].dump());
    EXPECT_EQ(finals[i]["text"], want[i]["text"]);
    EXPECT_NEAR(finals[i]["start"].get<double>(), want[i]["start"].get<double>(), 1e-9);
    EXPECT_NEAR(finals[i]["end"].get<double>(), want[i]["end"].get<double>(), 1e-9);
  }
}

// A partial that fails is skipped, noted on standard error: the next
// partial or the final covers its audio, the stream goes on to a final
// for every utterance and "done".
TEST(WhisperServerLive, AFailedPartialIsSkippedAndTheStreamGoesOn) {
  // The first request is the first partial (0.5 s of speech from the start).
  WhisperStub stub({}, json::array({json{{"samples", 8000}, {"status", 503},
                                         {"body", {{"error", {{"message", "busy"}}}}}}}));
  tolvo::test::Child child({binary("tolvo-stt"), "--stdin"}, sttEnv(stub.url()));
  // Speech at the pace it is spoken until the failed answer is back and the
  // next partial went out (a final before then would abandon the failed
  // partial instead); then the rest of 65 s at once: pauses, and speech
  // longer than one utterance may be.
  std::vector<int16_t> audio;
  const auto chunk = tone(0.1);
  while (stub.posts().size() < 2 && audio.size() < 20 * 16000) {
    child.write(raw(chunk));
    audio.insert(audio.end(), chunk.begin(), chunk.end());
    std::this_thread::sleep_for(100ms);
  }
  const auto rest = join({silence(1.0), tone(31.0), silence(1.0), tone(12.0), silence(2.0)});
  audio.insert(audio.end(), rest.begin(), rest.end());
  const auto last = tone(std::max(1.0, 65.0 - static_cast<double>(audio.size()) / 16000));
  audio.insert(audio.end(), last.begin(), last.end());
  child.write(raw(rest) + raw(last));
  child.closeStdin();
  const auto out = allLines(child);
  EXPECT_EQ(child.wait(kRunLimit), 0) << child.errSoFar();
  std::vector<json> events;
  for (const auto& line : out) events.push_back(json::parse(line));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json::parse(R"({"text":"","type":"done"})"));
  for (const auto& event : events) EXPECT_NE(event["type"], "error") << event;
  const auto want = expectedFinals(audio);
  ASSERT_GE(want.size(), 4u);
  expectFinals(events, want);
  EXPECT_NE(child.errSoFar().find("partial result skipped: the speech server answered HTTP 503: busy"),
            std::string::npos)
      << child.errSoFar();

  const auto posts = stub.posts();
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0]["samples"], 8000);
}

// A final that fails still ends the stream with the engine's reason.
TEST(WhisperServerLive, AFailedFinalFailsTheStream) {
  const auto audio = join({tone(1.0), silence(1.0), tone(1.5)});
  const auto want = expectedFinals(audio);
  ASSERT_EQ(want.size(), 2u);
  // The first utterance's final (0 to 1.3 s).
  const auto finalSamples = std::lround((want[0]["end"].get<double>() - want[0]["start"].get<double>()) * 16000);
  WhisperStub stub({}, json::array({json{{"samples", finalSamples}, {"status", 503},
                                         {"body", {{"error", {{"message", "busy"}}}}}}}));
  const auto r = stt({"--stdin"}, sttEnv(stub.url()), raw(audio));
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  const auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(),
            R"({"code":"7","message":"stream failed: the speech server answered HTTP 503: busy","type":"error"})");
  for (const auto& line : out) EXPECT_EQ(line.find("\"final\""), std::string::npos) << line;
}

// Reading 40 dB below full scale is heard as at full scale: utterances go
// to the server, cut at its pauses and in its gaps as the program's pause
// detector cuts them (it follows the stream's noise floor), instead of no
// request and an empty transcript.
TEST(WhisperServerLive, QuietReadingIsSentInItsUtterances) {
  std::vector<int16_t> audio;
  for (int round = 0; round < 2; ++round)
    for (const auto& number : tolvo::test::kLibriVoxNumbers) {
      auto file = speech::openSndfile(tolvo::test::libriVoxWav(number));
      ASSERT_TRUE(file) << file.error().text;
      auto samples = speech::readSamples(*file.value());
      ASSERT_TRUE(samples) << samples.error().text;
      for (const int16_t s : samples.value()) audio.push_back(static_cast<int16_t>(std::lround(s * 0.01)));
    }
  WhisperStub stub;
  const auto r = stt({"--stdin", "--timeout", "0"}, sttEnv(stub.url()), raw(audio));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> events;
  for (const auto& line : lines(r.out)) events.push_back(json::parse(line));
  const auto want = expectedFinals(audio);
  ASSERT_GE(want.size(), 2u);
  SCOPED_TRACE(r.out + r.err);
  expectFinals(events, want);
  for (const auto& final : want)
    EXPECT_LE(final["end"].get<double>() - final["start"].get<double>(),
              speech::PauseDetector::kMaxUtteranceSeconds + 1e-9);
}

}  // namespace
}  // namespace tolvo::stt
