// probeSpeech() and speech() as the host sees them, on the scripted
// recognizer in a forked child: the exact line and the exit status.

#include "helper/speech/speech.h"
#include "tests/helper/fakes/fake_speech.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>


namespace tolvo::helper {
namespace {

// Runs `command` in a child; the child exits with 0 when the command
// returns, as the dispatcher does.
using test::inChild;

TEST(SpeechCommand, WritesTheTextOrTheFailureLineWithItsHint) {
  const auto text = inChild([] {
    fake::FakeSpeechServices services;
    services.deliveries = {{SpeechResult{"Dear \"Ana\"/ok", true}, std::nullopt, {}}};
    speech("/audio/clip.wav", "en-US", {}, services);
    services.finishDeliveries();
  });
  EXPECT_EQ(text.out, "{\"text\":\"Dear \\\"Ana\\\"\\/ok\"}\n");
  EXPECT_EQ(text.status, 0);

  const auto denied = inChild([] {
    fake::FakeSpeechServices services;
    services.status = kSpeechDenied;
    speech("/audio/clip.wav", "en-US", {}, services);
  });
  EXPECT_EQ(denied.out,
            "{\"error\":\"Speech recognition permission is off\",\"hint\":\"System Settings > "
            "Privacy & Security > Speech Recognition\"}\n");
  EXPECT_EQ(denied.status, 1);

  const auto missing = inChild([] {
    fake::FakeSpeechServices services;
    speech("/audio/other.wav", "en-US", {}, services);
  });
  EXPECT_EQ(missing.out, "{\"error\":\"Audio file not found\"}\n");
  EXPECT_EQ(missing.status, 1);
}

TEST(ProbeCommand, WritesOneAnswerAndNeverFails) {
  const auto unavailable = inChild([] {
    fake::FakeSpeechServices services;
    services.available = false;
    probeSpeech("en-US", services);
  });
  EXPECT_EQ(unavailable.out,
            "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n");
  EXPECT_EQ(unavailable.status, 0);
}

}  // namespace
}  // namespace tolvo::helper
