// "--legacy" as the host sees it, on the scripted fake recognizer: the
// permission, recognizer and on-device checks with their exact lines, and
// the result line with the plain locale identifier and single-precision
// confidences.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

namespace {

using nlohmann::json;

const std::string kFake = std::string(TOLVO_BUILD_DIR) + "/tests/tolvo-stt-fake";

class LegacyRun : public ::testing::Test {
 protected:
  tolvo::test::RunResult run(const std::vector<std::string>& args, const json& script) {
    const std::string path = dir_.path() + "/script.json";
    std::ofstream(path) << script.dump();
    std::vector<std::string> argv = {kFake};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, "", {{"TOLVO_STT_FAKE_SCRIPT", path}}, std::chrono::seconds(20));
  }
  tolvo::test::TempDir dir_;
};

std::string fatal(int code, const std::string& message) {
  return "{\"code\":\"" + std::to_string(code) + "\",\"message\":\"" + message +
         "\",\"type\":\"error\"}\n";
}

std::string withoutWall(const std::string& line) {
  return std::regex_replace(line, std::regex("\"wallSeconds\":[0-9.e+-]+"), "\"wallSeconds\":W");
}

TEST_F(LegacyRun, ChecksInOrderWithTheirLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    json script;
    int code;
    std::string message;
  };
  // The modern engine is unavailable throughout: the legacy branch never
  // asks about it.
  const std::vector<Case> table = {
      {"refused", {"--legacy", "a.wav"}, {{"sfAuthStatus", 1}}, 6,
       "speech recognition not authorized (status 1)"},
      {"refused when asked", {"--legacy", "a.wav"},
       {{"sfAuthStatus", 0}, {"legacy", {{"requestStatus", 2}}}}, 6,
       "speech recognition not authorized (status 2)"},
      {"no recognizer, plain identifier", {"--legacy", "--locale", "fr-CA", "a.wav"},
       {{"legacy", {{"locales", {"en-US"}}}}}, 4, "no SFSpeechRecognizer for fr_CA"},
      {"unavailable", {"--legacy", "a.wav"}, {{"legacy", {{"available", false}}}}, 3,
       "SFSpeechRecognizer unavailable"},
      {"not on the device", {"--legacy", "--locale", "en-GB", "a.wav"},
       {{"sfOnDevice", false}}, 5, "on-device recognition unsupported for en_GB"},
      {"recognition error, not file-not-found", {"--legacy", "/no/such.wav"},
       {{"legacy", {{"partials", 1}, {"error", "Error Domain=kAFAssistantErrorDomain Code=1107"}}}},
       7, "recognition failed: Error Domain=kAFAssistantErrorDomain Code=1107"},
  };
  for (const auto& c : table) {
    json script = c.script;
    script["available"] = false;
    const auto result = run(c.args, script);
    EXPECT_EQ(result.out, fatal(c.code, c.message)) << c.name;
    EXPECT_EQ(result.status, c.code) << c.name;
  }
}

TEST_F(LegacyRun, ResultLineAfterAskingForPermission) {
  const json script = {
      {"available", false},
      {"sfAuthStatus", 0},
      {"files", {{"/audio/a.wav", {{"frames", 24000}, {"sampleRate", 16000}}}}},
      {"legacy",
       {{"requestStatus", 3},
        {"partials", 2},
        {"text", " Hello there "},
        {"segments",
         {{{"text", "Hello"}, {"timestamp", 0.5}, {"duration", 0.25}, {"confidence", 0.9}},
          {{"text", "there"}, {"timestamp", 0.75}, {"duration", 0.5}, {"confidence", 1}}}}}}};
  const auto result = run({"--legacy", "--locale", "en-US", "/audio/a.wav"}, script);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(withoutWall(result.out),
            "{\"audioSeconds\":1.5,\"engine\":\"SFSpeechRecognizer\",\"locale\":\"en_US\","
            "\"segments\":[{\"confidence\":0.8999999761581421,\"end\":0.75,\"start\":0.5,"
            "\"text\":\"Hello\"},{\"confidence\":1,\"end\":1.25,\"start\":0.75,\"text\":\"there\"}],"
            "\"text\":\" Hello there \",\"type\":\"result\",\"wallSeconds\":W}\n");
}

TEST_F(LegacyRun, UnreadableAudioStillGivesTheResult) {
  // The recognizer transcribed it, the audio reader cannot open it.
  const json script = {{"legacy", {{"text", "hi"}}}};
  const auto result = run({"--legacy", "b.wav"}, script);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(withoutWall(result.out),
            "{\"audioSeconds\":0,\"engine\":\"SFSpeechRecognizer\",\"locale\":\"en_US\","
            "\"segments\":[],\"text\":\"hi\",\"type\":\"result\",\"wallSeconds\":W}\n");
}

}  // namespace
