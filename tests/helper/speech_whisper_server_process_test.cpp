// tolvo-helper's probe-speech and speech on a whisper server
// (TOLVO_STT_URL), against the stub server tests/stt/whisper_stub.py: the
// exact lines, the vocabulary sent as the prompt, and a server that does
// not answer.

#include "speech/whisper_server_client.h"
#include "tests/support/process.h"
#include "tests/support/stub_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace tolvo::helper {
namespace {

using nlohmann::json;
using tolvo::test::binary;

// Only ends a hang.
constexpr auto kRunLimit = std::chrono::seconds(60);

tolvo::test::RunResult helper(const std::vector<std::string>& args, const std::string& url) {
  std::vector<std::string> argv = {binary("tolvo-helper")};
  argv.insert(argv.end(), args.begin(), args.end());
  return tolvo::test::run(argv, "",
                          tolvo::test::withoutProxies({{"TOLVO_STT_URL", url},
                                                       {"TOLVO_STT_ENGINE", std::nullopt},
                                                       {"TOLVO_STT_SERVER_MODEL", std::nullopt}}),
                          kRunLimit);
}

TEST(SpeechWhisperServer, ProbeAndRecognitionThroughTheServer) {
  tolvo::test::StubProcess stub(
      "tests/stt/whisper_stub.py", {});
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/v1";
  std::vector<int16_t> samples(16000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
  const std::string wav = stub.folder() + "/one.wav";
  std::ofstream(wav, std::ios::binary) << speech::wavFile(samples);

  auto r = helper({"probe-speech", "--locale", "fr-FR"}, url);
  EXPECT_EQ(r.out, "{\"available\":true,\"onDevice\":true,\"reason\":\"On-device recognition ready\"}\n");
  EXPECT_EQ(r.status, 0);

  r = helper({"speech", "--file", wav, "--locale", "de-DE", "--vocabulary", "Tolvo, Kähler"}, url);
  EXPECT_EQ(r.out, "{\"text\":\"heard 1.00 s\"}\n");
  EXPECT_EQ(r.status, 0);
  std::vector<json> posts;
  for (const auto& entry : stub.log())
    if (entry.value("method", "") == "POST") posts.push_back(entry);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["samples"], 16000);
  EXPECT_EQ(posts[0]["fields"]["language"], json::array({"de"}));
  EXPECT_EQ(posts[0]["fields"]["prompt"], json::array({"Tolvo, Kähler."}));

  // Nobody listening: the recognizer is not available.
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(tolvo::test::unusedLoopbackPort()) + "/v1";
  r = helper({"probe-speech"}, nobody);
  EXPECT_EQ(r.out, "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n");
  EXPECT_EQ(r.status, 0);
  r = helper({"speech", "--file", wav}, nobody);
  EXPECT_EQ(r.out, "{\"error\":\"Speech recognizer is not available right now\"}\n");
  EXPECT_EQ(r.status, 1);
}

TEST(SpeechWhisperServer, AServerErrorIsTheRecognitionFailing) {
  tolvo::test::TempDir dir;
  const std::string script = dir.path() + "/script.json";
  std::ofstream(script) << R"([{"status":503,"body":{"error":{"message":"loading model"}}}])";
  tolvo::test::StubProcess stub("tests/stt/whisper_stub.py", {"--script", script});
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/v1";
  const std::string wav = dir.path() + "/one.wav";
  std::ofstream(wav, std::ios::binary) << speech::wavFile(std::vector<int16_t>(8000, 3000));
  const auto r = helper({"speech", "--file", wav}, url);
  EXPECT_EQ(r.status, 1) << r.out;
  const auto line = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(line.is_object()) << r.out;
  EXPECT_EQ(line.value("error", ""),
            "Speech recognition failed: the speech server answered HTTP 503: loading model")
      << r.out;
}

}  // namespace
}  // namespace tolvo::helper
