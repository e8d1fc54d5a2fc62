// The permission request and the probe answer, on the scripted recognizer:
// every answer and reason, which cases ask for permission, and a decision
// that comes late or never.

#include "helper/speech/speech.h"
#include "tests/helper/fakes/fake_speech.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvo::helper {
namespace {

using namespace std::chrono_literals;

// Decisions meant to come in time are due at once or after a few
// milliseconds, so only a stall of seconds could push them out; a late one
// is due after kLateDecision, which sleeping guarantees, so it can never
// come early.
constexpr auto kTestPermissionWait = 2000ms;
constexpr auto kLateDecision = kTestPermissionWait + 500ms;

struct ProbeCase {
  const char* name;
  std::string localeId;
  SpeechAuthorization status;
  std::optional<SpeechAuthorization> decision;
  std::chrono::milliseconds decisionDelay;
  bool available;
  bool onDevice;
  int authorizationRequests;
  Answer answer;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, AnswersByStatusAndRecognizer) {
  const ProbeCase& c = GetParam();
  fake::FakeSpeechServices services;
  services.supportedLocales = {"en-US", "en_gb"};
  services.status = c.status;
  services.decision = c.decision;
  services.decisionDelay = c.decisionDelay;
  services.available = c.available;
  services.onDevice = c.onDevice;
  const Answer answer = probeAnswer(c.localeId, services, {kTestPermissionWait, 1s});
  EXPECT_EQ(answer, c.answer) << answer.dump();
  EXPECT_EQ(services.authorizationRequests(), c.authorizationRequests);
  services.finishDeliveries();
}

const char* kDenied =
    "Speech recognition permission was denied. System Settings > Privacy & Security > Speech "
    "Recognition";
const char* kNotGranted = "Speech recognition permission was not granted";

INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    ::testing::Values(
        ProbeCase{"Ready", "en-US", kSpeechAuthorized, {}, 0ms, true, true, 0,
                  {{"available", true}, {"onDevice", true}, {"reason", "On-device recognition ready"}}},
        ProbeCase{"NotOnDeviceKeepsTheIdentifierVerbatim", "en_gb", kSpeechAuthorized, {}, 0ms,
                  true, false, 0,
                  {{"available", true},
                   {"onDevice", false},
                   {"reason",
                    "On-device model not installed for en_gb; recognition may use Apple's servers"}}},
        ProbeCase{"UnavailableHasNoOnDeviceKey", "en-US", kSpeechAuthorized, {}, 0ms, false, true,
                  0,
                  {{"available", false},
                   {"reason", "Speech recognizer is not available right now"}}},
        ProbeCase{"UnsupportedLocaleAsksNothing", "xx-YY", kSpeechNotDetermined,
                  kSpeechAuthorized, 0ms, true, true, 0,
                  {{"available", false}, {"reason", "Speech recognition does not support xx-YY"}}},
        ProbeCase{"Denied", "en-US", kSpeechDenied, {}, 0ms, true, true, 0,
                  {{"available", false}, {"reason", kDenied}}},
        ProbeCase{"Restricted", "en-US", kSpeechRestricted, {}, 0ms, true, true, 0,
                  {{"available", false}, {"reason", "Speech recognition is restricted on this Mac"}}},
        ProbeCase{"UnknownStatusValue", "en-US", 7, {}, 0ms, true, true, 0,
                  {{"available", false}, {"reason", kNotGranted}}},
        ProbeCase{"UndecidedThenGranted", "en-US", kSpeechNotDetermined, kSpeechAuthorized, 20ms,
                  true, true, 1,
                  {{"available", true}, {"onDevice", true}, {"reason", "On-device recognition ready"}}},
        ProbeCase{"UndecidedThenDenied", "en-US", kSpeechNotDetermined, kSpeechDenied, 0ms, true,
                  true, 1, {{"available", false}, {"reason", kDenied}}},
        ProbeCase{"UndecidedAndNoAnswerEver", "en-US", kSpeechNotDetermined, {}, 0ms, true, true,
                  1, {{"available", false}, {"reason", kNotGranted}}},
        ProbeCase{"DecisionAfterTheWaitIsIgnored", "en-US", kSpeechNotDetermined,
                  kSpeechAuthorized, kLateDecision, true, true, 1,
                  {{"available", false}, {"reason", kNotGranted}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestSpeechAuth, WaitsForTheDecisionUpToTheLimit) {
  fake::FakeSpeechServices undecided;
  undecided.status = kSpeechNotDetermined;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(requestSpeechAuth(undecided, 150ms), kSpeechNotDetermined);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(undecided.authorizationRequests(), 1);

  // A decided status is returned as it is, without asking.
  fake::FakeSpeechServices decided;
  decided.status = kSpeechRestricted;
  decided.decision = kSpeechAuthorized;
  EXPECT_EQ(requestSpeechAuth(decided, 150ms), kSpeechRestricted);
  EXPECT_EQ(decided.authorizationRequests(), 0);
}

}  // namespace
}  // namespace tolvo::helper
