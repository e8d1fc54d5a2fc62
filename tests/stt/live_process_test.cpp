// "--stdin" as the host sees it, on the scripted fake engine with the real
// converter: exact lines and statuses, the notice on standard error, and
// the watchdog ending a stream that never ends.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using nlohmann::json;

const std::string kFake = std::string(TOLVO_BUILD_DIR) + "/tests/tolvo-stt-fake";

class StdinRun : public ::testing::Test {
 protected:
  tolvo::test::EnvChanges env(json script) {
    script["log"] = dir_.path() + "/engine.log";
    const std::string path = dir_.path() + "/script.json";
    std::ofstream(path) << script.dump();
    return {{"TOLVO_STT_FAKE_SCRIPT", path}};
  }
  tolvo::test::RunResult run(const std::vector<std::string>& args, const json& script,
                             const std::string& input) {
    std::vector<std::string> argv = {kFake};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, input, env(script), std::chrono::seconds(20));
  }
  std::vector<std::string> bufferLog() const {
    std::ifstream in(dir_.path() + "/engine.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("buffer ", 0) == 0) lines.push_back(line);
    return lines;
  }
  tolvo::test::TempDir dir_;
};

const std::string kDone = "{\"text\":\"\",\"type\":\"done\"}\n";

TEST_F(StdinRun, EmptyInputGivesDoneOnly) {
  const auto result = run({"--stdin"}, json::object(), "");
  EXPECT_EQ(result.out, kDone);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "analyzer format: 16000.0Hz/1ch\n");
}

TEST_F(StdinRun, EventsThenDoneWithThePathIgnored) {
  const json script = {
      {"stream",
       {{"results",
         {{{"text", "hel"}, {"start", 0.5}, {"duration", 0.25}, {"afterFrames", 1600}},
          {{"text", "hello"}, {"start", 0.5}, {"duration", 0.5}, {"final", true},
           {"afterFrames", 3200}}}},
        {"pending", {{{"text", "wor/ld"}, {"start", 1.5}, {"duration", 0.25}}}}}}};
  // 16000 Hz passes the converter unchanged: three whole chunks.
  const auto result = run({"--stdin", "ignored.wav"}, script, std::string(3200 * 3, '\x10'));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "{\"end\":0.75,\"start\":0.5,\"text\":\"hel\",\"type\":\"partial\"}\n"
            "{\"end\":1,\"start\":0.5,\"text\":\"hello\",\"type\":\"final\"}\n"
            "{\"end\":1.75,\"start\":1.5,\"text\":\"wor\\/ld\",\"type\":\"final\"}\n" +
                kDone);
  EXPECT_EQ(bufferLog(), std::vector<std::string>(3, "buffer 1600 16000 1"));
}

TEST_F(StdinRun, EightKilohertzIsConvertedToTheAnalyzerRate) {
  // One second at 8000 Hz becomes (nearly) one second at 16000 Hz; the
  // converter's filter keeps back its delay (about 66 ms here), as it is
  // never told that the input ended.
  const auto result = run({"--stdin", "--rate", "8000"}, json::object(),
                          std::string(16000, '\0'));
  EXPECT_EQ(result.out, kDone);
  size_t frames = 0;
  for (const auto& line : bufferLog()) {
    std::istringstream fields(line);
    std::string word;
    size_t count = 0;
    fields >> word >> count >> word;
    EXPECT_EQ(word, "16000") << line;
    frames += count;
  }
  EXPECT_LE(frames, 16000u);
  EXPECT_GE(frames, 14800u);
}

TEST_F(StdinRun, RatesThatNameNoAudioGetTheConverterFailure) {
  // A host that sends a bad rate gets a failure, not a transcript of audio
  // read at another rate; a rate that does not read as a number is the
  // default.
  for (const std::string rate : {"0", "-0", "-8000", "-1e-400"}) {
    std::remove((dir_.path() + "/engine.log").c_str());
    const auto result = run({"--stdin", "--rate", rate}, json::object(), std::string(3200, '\0'));
    EXPECT_EQ(result.out, "{\"code\":\"7\",\"message\":\"cannot create converter\",\"type\":\"error\"}\n")
        << rate;
    EXPECT_EQ(result.status, 7) << rate;
    EXPECT_TRUE(bufferLog().empty()) << rate;
  }
  const auto fallback = run({"--stdin", "--rate", "zero"}, json::object(), std::string(3200, '\0'));
  EXPECT_EQ(fallback.out, kDone);
  EXPECT_EQ(bufferLog(), std::vector<std::string>{"buffer 1600 16000 1"});
}

TEST_F(StdinRun, FailuresWithTheirLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json script;
    std::string out;
    int status;
  };
  const std::vector<Case> table = {
      {"locale", {"--stdin", "--locale", "fr-FR"}, json::object(),
       "{\"code\":\"4\",\"message\":\"locale fr-FR not supported; supported: [\\\"en-US\\\"]\","
       "\"type\":\"error\"}\n",
       4},
      {"model missing", {"--stdin", "--no-download"}, {{"assetStatus", "supported"}},
       "{\"code\":\"5\",\"message\":\"model not installed (status=supported)\",\"type\":\"error\"}\n",
       5},
      {"download fails", {"--stdin"}, {{"assetStatus", "supported"}, {"downloadError", "offline"}},
       "{\"code\":\"5\",\"message\":\"model install failed: offline\",\"type\":\"error\"}\n", 5},
      {"no format", {"--stdin"}, {{"best", nullptr}},
       "{\"code\":\"5\",\"message\":\"no compatible audio format (assets missing?)\","
       "\"type\":\"error\"}\n",
       5},
      {"analysis", {"--stdin"}, {{"stream", {{"analyzeError", "gone"}}}},
       "{\"code\":\"7\",\"message\":\"stream failed: gone\",\"type\":\"error\"}\n", 7},
  };
  for (const auto& c : table) {
    const auto result = run(c.args, c.script, std::string(3200, '\0'));
    // A download prints its progress first; the fatal line is the last.
    const auto last = result.out.rfind('\n', result.out.size() - 2);
    const std::string tail =
        last == std::string::npos ? result.out : result.out.substr(last + 1);
    EXPECT_EQ(tail, c.out) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
  }
}

TEST_F(StdinRun, WatchdogEndsAStreamThatNeverEnds) {
  const json script = {{"stream", {{"results", {{{"text", "hi"}, {"start", 0}, {"duration", 0.5}}}}}}};
  tolvo::test::Child child({kFake, "--stdin", "--timeout", "0.5"}, env(script));
  child.write(std::string(3200, '\0'));  // and standard input stays open
  // On a busy machine the watchdog may fire before the chunk is decoded:
  // the partial may be missing, but nothing else may come, and the
  // watchdog's line is the last.
  std::vector<std::string> lines;
  while (auto line = child.readLine(std::chrono::seconds(30))) lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "{\"code\":\"8\",\"message\":\"watchdog timeout after 0.5s\",\"type\":\"error\"}");
  EXPECT_LE(lines.size(), 2u);
  if (lines.size() == 2) {
    EXPECT_EQ(lines.front(), "{\"end\":0.5,\"start\":0,\"text\":\"hi\",\"type\":\"partial\"}");
  }
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 8);
}

}  // namespace
