// One-shot recognition on the scripted recognizer: the checks before
// recognition and their order, every way a recognition can end, the
// request's settings, and deliveries that race the end of the wait.

#include "helper/speech/speech.h"
#include "tests/helper/fakes/fake_speech.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvo::helper {
namespace {

using namespace std::chrono_literals;
using fake::SpeechDelivery;

constexpr const char* kClip = "/audio/clip.wav";
// The recognition limit in these tests. Deliveries meant to come in time
// are due at once or after a few milliseconds, so only a stall of seconds
// could push them out; late ones are due after kLate, which sleeping
// guarantees, so they can never come early.
constexpr auto kTestRecognitionWait = 2000ms;
constexpr auto kLate = kTestRecognitionWait + 500ms;
constexpr SpeechWaits kTestWaits{300ms, kTestRecognitionWait};

SpeechDelivery finalText(const std::string& text, std::chrono::milliseconds delay = 0ms) {
  return {SpeechResult{text, true}, std::nullopt, delay};
}
SpeechDelivery partialText(const std::string& text, std::chrono::milliseconds delay = 0ms) {
  return {SpeechResult{text, false}, std::nullopt, delay};
}
SpeechDelivery error(const std::string& domain, int64_t code, const std::string& description,
                     std::chrono::milliseconds delay = 0ms) {
  return {std::nullopt, SpeechError{domain, code, description}, delay};
}

SpeechOutcome text(const std::string& t) { return Answer{{"text", t}}; }
SpeechOutcome failure(const std::string& message) { return SpeechFailure{message, std::nullopt}; }

struct RecognitionCase {
  const char* name;
  std::vector<SpeechDelivery> deliveries;
  SpeechOutcome outcome;
  int cancels;
};

void PrintTo(const RecognitionCase& c, std::ostream* os) { *os << c.name; }

class Recognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(Recognition, EndsWithItsAnswerOrFailure) {
  const RecognitionCase& c = GetParam();
  fake::FakeSpeechServices services;
  services.deliveries = c.deliveries;
  const SpeechOutcome outcome = speechOutcome(kClip, "en-US", {}, services, kTestWaits);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(services.cancels(), c.cancels);
  EXPECT_EQ(services.recognitionRequests().size(), 1u);
  services.finishDeliveries();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Recognition,
    ::testing::Values(
        RecognitionCase{"FinalResult", {finalText("Hello there", 10ms)}, text("Hello there"), 0},
        RecognitionCase{"LastResultWins", {partialText("Hello"), finalText("Hello there")},
                        text("Hello there"), 0},
        RecognitionCase{"NoSpeech1110", {error("kAFAssistantErrorDomain", 1110, "No speech")},
                        text(""), 0},
        RecognitionCase{"NoSpeech216", {error("kAFAssistantErrorDomain", 216, "Nothing")},
                        text(""), 0},
        RecognitionCase{"CodeOfNoSpeechInAnotherDomain",
                        {error("app.example", 1110, "Decoder broke")}, failure("Decoder broke"),
                        0},
        RecognitionCase{"OtherAssistantError",
                        {error("kAFAssistantErrorDomain", 1700, "Lost the audio")},
                        failure("Lost the audio"), 0},
        RecognitionCase{"ErrorAfterSomeText",
                        {partialText("Half a"), error("app.example", 5, "Broke off")},
                        text("Half a"), 0},
        RecognitionCase{"ResultAndErrorInOneDelivery",
                        {{SpeechResult{"Both", false}, SpeechError{"app.example", 5, "Broke"}, 0ms}},
                        text("Both"), 0},
        RecognitionCase{"NeverEnds", {}, failure("Speech recognition timed out"), 1},
        RecognitionCase{"NeverFinalButSomeText", {partialText("So far")}, text("So far"), 1},
        RecognitionCase{"FinalAfterTheLimit", {finalText("Too late", kLate)},
                        failure("Speech recognition timed out"), 1},
        RecognitionCase{"LaterResultsChangeNothing",
                        {partialText("In time"), finalText("Too late", kLate)}, text("In time"),
                        1},
        RecognitionCase{"ResultsAfterTheFinalChangeNothing",
                        {finalText("Done"), partialText("Extra"),
                         error("app.example", 5, "Late error")},
                        text("Done"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
  const char* name;
  std::string file;
  std::string localeId;
  SpeechAuthorization status;
  bool available;
  SpeechOutcome outcome;
  int recognizerRequests;
  int authorizationRequests;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, FailBeforeAnyRecognitionInTheirOrder) {
  const CheckCase& c = GetParam();
  fake::FakeSpeechServices services;
  services.status = c.status;
  services.available = c.available;
  services.deliveries = {finalText("never asked for")};
  EXPECT_EQ(speechOutcome(c.file, c.localeId, {}, services, kTestWaits), c.outcome);
  EXPECT_EQ(services.recognizerRequests(), c.recognizerRequests);
  EXPECT_EQ(services.authorizationRequests(), c.authorizationRequests);
  EXPECT_TRUE(services.recognitionRequests().empty());
}

const SpeechFailure kPermissionOff{"Speech recognition permission is off",
                                   "System Settings > Privacy & Security > Speech Recognition"};

INSTANTIATE_TEST_SUITE_P(
    Table, Checks,
    ::testing::Values(
        CheckCase{"MissingFileBeforeLocale", "/audio/none.wav", "xx-YY", kSpeechNotDetermined,
                  true, failure("Audio file not found"), 0, 0},
        CheckCase{"UnsupportedLocaleBeforePermission", kClip, "en_US ", kSpeechNotDetermined,
                  true, failure("Speech recognition does not support en_US "), 1, 0},
        CheckCase{"Denied", kClip, "en-US", kSpeechDenied, true, kPermissionOff, 1, 0},
        CheckCase{"Restricted", kClip, "en-US", kSpeechRestricted, true, kPermissionOff, 1, 0},
        CheckCase{"UndecidedAndNoAnswer", kClip, "en-US", kSpeechNotDetermined, true,
                  kPermissionOff, 1, 1},
        CheckCase{"Unavailable", kClip, "en-US", kSpeechAuthorized, false,
                  failure("Speech recognizer is not available right now"), 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecognitionRequest, CarriesTheSettingsAndTheVocabularyOnlyWhenGiven) {
  for (const bool onDevice : {true, false}) {
    fake::FakeSpeechServices services;
    services.onDevice = onDevice;
    services.deliveries = {finalText("ok")};
    ASSERT_EQ(speechOutcome(kClip, "en-US", {"Tolvo", "push to talk"}, services, kTestWaits),
              text("ok"));
    ASSERT_EQ(services.recognitionRequests().size(), 1u);
    const SpeechRequest request = services.recognitionRequests()[0];
    EXPECT_EQ(request.file, kClip);
    EXPECT_FALSE(request.shouldReportPartialResults);
    EXPECT_EQ(request.requiresOnDeviceRecognition, onDevice);
    EXPECT_EQ(request.taskHint, kTaskHintDictation);
    EXPECT_TRUE(request.addsPunctuation);
    EXPECT_EQ(request.contextualStrings,
              (std::optional<std::vector<std::string>>{{"Tolvo", "push to talk"}}));
  }
  fake::FakeSpeechServices services;
  services.deliveries = {finalText("ok")};
  ASSERT_EQ(speechOutcome(kClip, "en-US", {}, services, kTestWaits), text("ok"));
  EXPECT_EQ(services.recognitionRequests().at(0).contextualStrings, std::nullopt);
}

TEST(RecognitionRequest, TheLimitStartsAfterThePermissionDecision) {
  // The decision takes longer than the recognition limit; the final result
  // comes well within the limit counted from the start of recognition.
  fake::FakeSpeechServices services;
  services.status = kSpeechNotDetermined;
  services.decision = kSpeechAuthorized;
  services.decisionDelay = kTestRecognitionWait + 100ms;
  services.deliveries = {finalText("after the prompt", 100ms)};
  EXPECT_EQ(speechOutcome(kClip, "en-US", {}, services, {10s, kTestRecognitionWait}),
            text("after the prompt"));
  EXPECT_EQ(services.cancels(), 0);
}

TEST(RecognitionRace, DeliveriesAtTheEndOfTheWaitGiveOneConsistentAnswer) {
  // A partial is in hand before the wait starts; more results arrive around
  // the moment the wait ends. Whichever side wins, the answer is one of the
  // texts delivered before the box closed, and no delivery touches the
  // values while they are read (the thread sanitizer build checks the second
  // part). The first result is delivered before the wait begins, so a slow
  // machine can change which text wins but never leave the wait empty.
  for (int round = 0; round < 20; ++round) {
    fake::FakeSpeechServices services;
    services.deliveries = {partialText("first"), partialText("next", 55ms)};
    for (int i = 0; i < 30; ++i) services.deliveries.push_back(partialText("next", 1ms));
    services.immediateDeliveries = 1;
    const auto outcome = speechOutcome(kClip, "en-US", {}, services, {300ms, 60ms});
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
    const auto answer = std::get<Answer>(outcome).at("text").get<std::string>();
    EXPECT_TRUE(answer == "first" || answer == "next") << answer;
    EXPECT_EQ(services.cancels(), 1);
  }
}

}  // namespace
}  // namespace tolvo::helper
