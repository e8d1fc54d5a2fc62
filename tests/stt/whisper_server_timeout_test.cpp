// The one whisper-server test that waits out a request's time limit (in an
// executable of its own, so CTest runs it beside the others): a file the
// server never answers fails as the engine failing, and the request is
// abandoned.

#include "stt/frame/linux_whisper_server_engine.h"
#include "tests/support/process.h"
#include "tests/support/stub_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tolvo::stt {
namespace {

TEST(WhisperServerTimeout, AFileTheServerNeverAnswersFailsAfterItsLimit) {
  tolvo::test::TempDir dir;
  const std::string script = dir.path() + "/script.json";
  std::ofstream(script) << R"([{"hang":true}])";
  tolvo::test::StubProcess stub("tests/stt/whisper_stub.py", {"--script", script});
  const std::string wav = dir.path() + "/one.wav";
  std::ofstream(wav, std::ios::binary) << speech::wavFile(std::vector<int16_t>(16000, 3000));

  const auto started = std::chrono::steady_clock::now();
  const auto r = tolvo::test::run(
      {tolvo::test::binary("tolvo-stt"), wav}, "",
      tolvo::test::withoutProxies({{"TOLVO_STT_URL",
                                    "http://127.0.0.1:" + std::to_string(stub.port()) + "/v1"}}),
      std::chrono::seconds(90));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.out,
            "{\"code\":\"7\",\"message\":\"transcription failed: the speech server did not answer "
            "in time\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 7);
  // The limit for one second of audio: 30 s and 2 s per second of audio.
  EXPECT_GE(waited, (speech::kRequestBaseTimeoutMs / 1000.0) + speech::kRequestSecondsPerAudioSecond);

  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    for (const auto& entry : stub.log()) closed = closed || entry.value("event", "") == "closed";
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tolvo::stt
