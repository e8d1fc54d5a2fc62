// tolvo-stt as the host sees it, on the scripted fake engine: exact lines,
// notices and exit statuses of the frame, the model check, the status
// report, file mode and serve mode.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;
using tolvo::test::RunResult;
using tolvo::test::TempDir;

const std::string kFake = std::string(TOLVO_BUILD_DIR) + "/tests/tolvo-stt-fake";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FakeRun : public ::testing::Test {
 protected:
  // A real (empty) file on disk, so that the existence test passes; its
  // audio is whatever the script says.
  std::string audioFile(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << "";
    return path;
  }
  tolvo::test::EnvChanges env(json script) {
    script["log"] = logPath();
    const std::string path = dir_.path() + "/script.json";
    std::ofstream(path) << script.dump();
    return {{"TOLVO_STT_FAKE_SCRIPT", path}};
  }
  RunResult run(const std::vector<std::string>& args, json script, const std::string& input = "") {
    std::vector<std::string> argv = {kFake};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, input, env(std::move(script)), std::chrono::seconds(20));
  }
  std::string logPath() const { return dir_.path() + "/engine.log"; }
  std::string engineLog() const { return readFile(logPath()); }

  TempDir dir_;
};

std::string fatal(int code, const std::string& escapedMessage) {
  return "{\"code\":\"" + std::to_string(code) + "\",\"message\":\"" + escapedMessage +
         "\",\"type\":\"error\"}\n";
}

const std::string kUsage =
    "usage: tolvo-stt [--locale en-US] FILE.wav | --stdin | --serve | --status | --ensure-model";

// Wall time is the only field that changes from run to run.
std::string withoutWall(const std::string& line) {
  return std::regex_replace(line, std::regex("\"wallSeconds\":[0-9.e+-]+"), "\"wallSeconds\":W");
}

TEST_F(FakeRun, FrameFailures) {
  const std::string wav = audioFile("a.wav");
  struct Case {
    std::vector<std::string> args;
    json script;
    int code;
    std::string message;
  };
  const std::vector<Case> table = {
      {{}, json::object(), 2, kUsage},
      // The engine test comes before the path test.
      {{}, {{"available", false}}, 3,
       "SpeechTranscriber not available on this hardware \u2014 use --legacy"},
      {{"--stdin"}, {{"available", false}}, 3,
       "SpeechTranscriber not available on this hardware \u2014 use --legacy"},
      {{"--legacy"}, {{"available", false}}, 2, "usage: tolvo-stt --legacy FILE.wav"},
      {{"--stdin", "--legacy"}, json::object(), 2, "usage: tolvo-stt --legacy FILE.wav"},
      {{"nothing/here.wav"}, json::object(), 2, "file not found: nothing\\/here.wav"},
      {{"--rate=8000"}, json::object(), 2, "file not found: --rate=8000"},
      {{"--locale", "fr-FR", wav}, {{"supported", {"en-US", "de-DE"}}}, 4,
       "locale fr-FR not supported; supported: [\\\"en-US\\\", \\\"de-DE\\\"]"},
      {{"--ensure-model", "--locale", "fr"}, {{"supported", json::array()}}, 4,
       "locale fr not supported; supported: []"},
      // Messages of the model check name the requested locale.
      {{"--locale", "en-GB", wav}, {{"equivalent", {{"en-GB", "en-US"}}}, {"assetStatus", "unsupported"}},
       4, "assets unsupported for en-GB"},
      {{"--no-download", wav}, {{"assetStatus", "supported"}}, 5,
       "model not installed (status=supported)"},
      {{"--ensure-model", "--no-download"}, {{"assetStatus", "downloading"}}, 5,
       "model not installed (status=downloading)"},
      {{wav}, {{"assetStatus", "supported"}, {"installRequestError", "no network"}}, 5,
       "model install failed: no network"},
      {{"--ensure-model"}, {{"assetStatus", "supported"}, {"installRequestError", "no network"}}, 5,
       "model install failed: no network"},
      {{"--serve"}, {{"assetStatus", "supported"}, {"installRequestError", "no network"}}, 5,
       "warm-up failed: no network"},
      {{"--serve"}, {{"prepareError", "model busy"}}, 5, "warm-up failed: model busy"},
      {{wav}, {{"files", {{wav, {{"openError", "not an audio file"}}}}}}, 7,
       "transcription failed: not an audio file"},
      {{wav}, {{"files", {{wav, {{"frames", 16000}, {"analyzeError", "decoder broke"}}}}}}, 7,
       "transcription failed: decoder broke"},
      {{wav}, {{"files", {{wav, {{"frames", 16000}, {"finalizeError", "late"}}}}}}, 7,
       "transcription failed: late"},
      {{wav}, {{"files", {{wav, {{"frames", 16000}, {"resultsError", "results broke"}}}}}}, 7,
       "transcription failed: results broke"},
      // A result that cannot be written is a failure, not a silent success.
      {{wav}, {{"files", {{wav, {{"frames", 16000}, {"sampleRate", 0}}}}}}, 7,
       "transcription failed: the result holds a number that is not finite"},
      {{"--timeout", "0.3", wav}, {{"files", {{wav, {{"frames", 16000}, {"delaySeconds", 5}}}}}}, 8,
       "watchdog timeout after 0.3s"},
  };
  for (const auto& c : table) {
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    const auto r = run(c.args, c.script);
    EXPECT_EQ(r.out, fatal(c.code, c.message)) << args;
    EXPECT_EQ(r.status, c.code) << args;
    EXPECT_EQ(r.err, "") << args;
  }
}

TEST_F(FakeRun, EnsureModelWithTheModelInstalled) {
  for (const auto& args : {std::vector<std::string>{"--ensure-model"},
                           std::vector<std::string>{"--ensure-model", "--no-download"}}) {
    const auto r = run(args, json::object());
    EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(engineLog().find("assetInstallationRequest"), std::string::npos);
  }
}

TEST_F(FakeRun, EnsureModelReportsTheResolvedLocale) {
  const auto r = run({"--ensure-model", "--locale", "en_GB"}, {{"equivalent", {{"en-GB", "en-US"}}}});
  EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(engineLog().find("makeTranscriber en-US plain time confidence"), std::string::npos)
      << engineLog();
}

TEST_F(FakeRun, EnsureModelDownloadsWithProgress) {
  const auto r = run({"--ensure-model"}, {{"assetStatus", "supported"}, {"progress", {0.1, 0.5, 1.0}}});
  EXPECT_EQ(r.out,
            "{\"fraction\":\"0.100\",\"type\":\"progress\"}\n"
            "{\"fraction\":\"0.500\",\"type\":\"progress\"}\n"
            "{\"fraction\":\"1.000\",\"type\":\"progress\"}\n"
            "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
  EXPECT_EQ(r.err, "downloading speech model for en-US\u2026\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FakeRun, EnsureModelDownloadFailureAndMissingRequest) {
  auto r = run({"--ensure-model"},
               {{"assetStatus", "supported"}, {"progress", {0.25}}, {"downloadError", "disk full"}});
  EXPECT_EQ(r.out, "{\"fraction\":\"0.250\",\"type\":\"progress\"}\n" +
                       fatal(5, "model install failed: disk full"));
  EXPECT_EQ(r.status, 5);
  // An installable model without a request: nothing to do, no notice.
  r = run({"--ensure-model"}, {{"assetStatus", "supported"}, {"installRequest", false}});
  EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FakeRun, FileModeBuildsTheResultFromFinalRuns) {
  const std::string wav = audioFile("speech.wav");
  const json results = json::array(
      {{{"final", false}, {"runs", {{{"text", "partial"}, {"start", 0}, {"duration", 1}}}}},
       {{"final", true},
        {"runs",
         {{{"text", " hello"}, {"start", 0.5}, {"duration", 0.5}, {"confidence", 0.75}},
          {{"text", ","}},
          {{"text", " world "}, {"start", 1.0}, {"duration", 1.0}}}}},
       {{"final", true}, {"runs", {{{"text", "again\n"}, {"start", 2.0}, {"duration", 0.5}, {"confidence", 1}}}}}});
  const auto r = run({wav}, {{"files", {{wav, {{"frames", 48000}, {"sampleRate", 16000}, {"results", results}}}}}});
  EXPECT_EQ(withoutWall(r.out),
            "{\"audioSeconds\":3,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"segments\":[{\"confidence\":0.75,\"end\":1,\"start\":0.5,\"text\":\" hello\"},"
            "{\"end\":2,\"start\":1,\"text\":\" world \"},"
            "{\"confidence\":1,\"end\":2.5,\"start\":2,\"text\":\"again\\n\"}],"
            "\"text\":\"hello, world again\",\"type\":\"result\",\"wallSeconds\":W}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(engineLog().find("finalizeAndFinish 3.0"), std::string::npos) << engineLog();
}

TEST_F(FakeRun, FileModeTrimsUnicodeWhiteSpaceOffTheTextOnly) {
  const std::string wav = audioFile("spaces.wav");
  const json results = json::array(
      {{{"final", true},
        {"runs", {{{"text", "\u00a0\u2003hi\u2028\u3000"}, {"start", 0}, {"duration", 1}}}}}});
  const auto r = run({wav}, {{"files", {{wav, {{"frames", 16000}, {"results", results}}}}}});
  EXPECT_EQ(withoutWall(r.out),
            "{\"audioSeconds\":1,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"segments\":[{\"end\":1,\"start\":0,\"text\":\"\u00a0\u2003hi\u2028\u3000\"}],"
            "\"text\":\"hi\",\"type\":\"result\",\"wallSeconds\":W}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FakeRun, FileModeEmptyFileAndMissingLastSampleTime) {
  const std::string empty = audioFile("empty.wav");
  auto r = run({empty}, {{"files", {{empty, {{"frames", 0}}}}}});
  EXPECT_EQ(withoutWall(r.out),
            "{\"audioSeconds\":0,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"segments\":[],\"text\":\"\",\"type\":\"result\",\"wallSeconds\":W}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(engineLog().find("makeAnalyzer"), std::string::npos) << engineLog();

  // No last-sample time: cancel and finish, keeping the finals delivered.
  const std::string wav = audioFile("b.wav");
  r = run({wav}, {{"files",
                   {{wav,
                     {{"frames", 8000},
                      {"sampleRate", 8000},
                      {"lastSampleTime", nullptr},
                      {"results", {{{"final", true}, {"runs", {{{"text", "kept"}}}}}}}}}}}});
  EXPECT_EQ(withoutWall(r.out),
            "{\"audioSeconds\":1,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"segments\":[],\"text\":\"kept\",\"type\":\"result\",\"wallSeconds\":W}\n");
  EXPECT_NE(engineLog().find("cancelAndFinishNow"), std::string::npos);
  EXPECT_EQ(engineLog().find("finalizeAndFinish"), std::string::npos);
}

TEST_F(FakeRun, FileModeWallTimeLeavesTheDownloadOut) {
  const std::string wav = audioFile("c.wav");
  const auto r = run({wav}, {{"assetStatus", "supported"},
                             {"progress", {1.0}},
                             {"files", {{wav, {{"frames", 16000}, {"delaySeconds", 0.2}}}}}});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto lines = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "{\"fraction\":\"1.000\",\"type\":\"progress\"}");
  const double wall = json::parse(lines)["wallSeconds"].get<double>();
  EXPECT_GE(wall, 0.2);
}

TEST_F(FakeRun, NoWatchdogForATimeoutOfZeroOrLess) {
  const std::string wav = audioFile("slow.wav");
  const json script = {{"files", {{wav, {{"frames", 16000}, {"delaySeconds", 0.3}}}}}};
  for (const char* timeout : {"0", "-1", "-0.0"}) {
    const auto r = run({"--timeout", timeout, wav}, script);
    EXPECT_EQ(r.status, 0) << timeout << r.out;
    EXPECT_EQ(json::parse(r.out)["type"], "result") << timeout;
  }
}

TEST_F(FakeRun, StatusReportsEveryKey) {
  const json script = {{"available", false},
                       {"supported", {"en-US", "de-DE"}},
                       {"installed", {"de-DE"}},
                       {"reserved", json::array()},
                       {"maxReserved", 2},
                       {"assetStatus", "supported"},
                       {"formats", {{16000, 1}, {48000.5, 2}}},
                       {"best", nullptr},
                       {"sfAuthStatus", 0},
                       {"sfOnDevice", false},
                       {"os", "Test OS 1/2"}};
  auto r = run({"--status", "--locale", "fr-FR"}, script);
  EXPECT_EQ(r.out,
            "{\"assetStatus\":\"supported\",\"bestFormat\":\"\","
            "\"compatibleFormats\":\"16000.0Hz\\/1ch;48000.5Hz\\/2ch\",\"installedLocales\":\"de-DE\","
            "\"maxReservedLocales\":\"2\",\"os\":\"Test OS 1\\/2\",\"requestedLocale\":\"fr-FR\","
            "\"reservedLocales\":\"\",\"resolvedLocale\":\"\",\"sfAuthStatus\":\"0\","
            "\"sfOnDevice\":\"false\",\"speechTranscriberAvailable\":\"false\","
            "\"supportedLocales\":\"en-US,de-DE\",\"type\":\"status\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(engineLog().find("assetInstallationRequest"), std::string::npos);

  r = run({"--status", "--locale", "de_DE"}, {{"supported", {"en-US", "de-DE"}}, {"reserved", {"de-DE"}}});
  const json status = json::parse(r.out);
  EXPECT_EQ(status["resolvedLocale"], "de-DE");
  EXPECT_EQ(status["requestedLocale"], "de-DE");
  EXPECT_EQ(status["reservedLocales"], "de-DE");
  EXPECT_EQ(status["bestFormat"], "16000.0Hz/1ch");
  EXPECT_EQ(status["speechTranscriberAvailable"], "true");
  EXPECT_EQ(status.size(), 14u);
}

TEST_F(FakeRun, ServeAnswersEachLineInOrderWithoutWatchdog) {
  const std::string a = audioFile("a.wav");
  const std::string b = audioFile("b b.wav");
  const json script = {
      {"files",
       {{a, {{"frames", 16000}, {"results", {{{"final", true}, {"runs", {{{"text", "alpha"}}}}}}}}},
        {b, {{"frames", 32000}, {"results", {{{"final", true}, {"runs", {{{"text", "beta"}}}}}}}}}}}};
  tolvo::test::Child child({kFake, "--serve", "--timeout", "0.2"}, env(script));
  EXPECT_EQ(child.readLine(std::chrono::seconds(10)), "{\"locale\":\"en-US\",\"type\":\"ready\"}");
  // Longer than the timeout: serve mode has no watchdog.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string missing = dir_.path() + "/missing.wav";
  child.write("  " + a + " \t\r\n\n   \n" + missing + "\n" + b + "\n" + a + "\n");
  auto esc = [](std::string s) { return std::regex_replace(s, std::regex("/"), "\\/"); };
  const auto first = child.readLine(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(withoutWall(*first),
            "{\"audioSeconds\":1,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\",\"path\":\"" +
                esc(a) + "\",\"segments\":[],\"text\":\"alpha\",\"type\":\"result\",\"wallSeconds\":W}");
  EXPECT_EQ(child.readLine(std::chrono::seconds(10)),
            "{\"message\":\"no such file: " + esc(missing) + "\",\"path\":\"" + esc(missing) +
                "\",\"type\":\"error\"}");
  const auto third = child.readLine(std::chrono::seconds(10));
  ASSERT_TRUE(third);
  EXPECT_EQ(json::parse(*third)["text"], "beta");
  EXPECT_EQ(json::parse(*third)["path"], b);
  const auto fourth = child.readLine(std::chrono::seconds(10));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(json::parse(*fourth)["text"], "alpha");
  child.closeStdin();
  EXPECT_EQ(child.readLine(std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);

  // Warm-up, then a fresh analyzer with the same options for each file.
  const std::string log = engineLog();
  size_t analyzers = 0;
  for (size_t at = 0; (at = log.find("makeAnalyzer processLifetime", at)) != std::string::npos; ++at)
    ++analyzers;
  EXPECT_EQ(analyzers, 4u) << log;
  EXPECT_NE(log.find("prepareToAnalyze format"), std::string::npos);
}

TEST_F(FakeRun, ServeEndsQuietlyWhenInputCloses) {
  const auto r = run({"--serve"}, json::object(), "");
  EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FakeRun, ServeAnswersAResultThatCannotBeWrittenWithAnError) {
  const json script = {{"files", {{"bad", {{"frames", 16000}, {"sampleRate", 0}}},
                                  {"good", {{"frames", 16000}}}}}};
  const auto r = run({"--serve"}, script, "bad\ngood\n");
  EXPECT_EQ(withoutWall(r.out),
            "{\"locale\":\"en-US\",\"type\":\"ready\"}\n"
            "{\"message\":\"the result holds a number that is not finite\",\"path\":\"bad\","
            "\"type\":\"error\"}\n"
            "{\"audioSeconds\":1,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\",\"path\":"
            "\"good\",\"segments\":[],\"text\":\"\",\"type\":\"result\",\"wallSeconds\":W}\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
