#pragma once
// The helper's speech checks: the speech-recognition permission, the
// "probe-speech" answer for a locale, and the one-shot recognition of an
// audio file for "speech".
//
// The outcome functions do the work and return values (tests call them
// with a scripted recognizer and short waits); probeSpeech() and speech()
// write the answer or the failure line. All run on the command's thread;
// the platform's handlers may run on any thread, even after a wait ended.

#include "helper/frame/output.h"
#include "helper/speech/speech_recognizer.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo::helper {

// How long the user may take to decide on the permission prompt.
constexpr std::chrono::milliseconds kPermissionWait = std::chrono::seconds(120);
// How long one recognition may take, counted from its start (after any
// permission prompt).
constexpr std::chrono::milliseconds kRecognitionWait = std::chrono::seconds(90);

struct SpeechWaits {
  std::chrono::milliseconds permission = kPermissionWait;
  std::chrono::milliseconds recognition = kRecognitionWait;
};

// The current permission; when the user has not decided yet, asks once and
// waits up to `wait` for the decision. Returns the decision, or
// kSpeechNotDetermined when none arrived in time (a later one is ignored).
SpeechAuthorization requestSpeechAuth(SpeechServices& services,
                                      std::chrono::milliseconds wait = kPermissionWait);

// The probe answer for localeId: "available", "onDevice" (only when
// available) and "reason". Never a failure.
Answer probeAnswer(const std::string& localeId, SpeechServices& services,
                   const SpeechWaits& waits = {});

// Writes the probe answer.
void probeSpeech(const std::string& localeId, SpeechServices& services);

struct SpeechFailure {
  std::string message;
  std::optional<std::string> hint;
  bool operator==(const SpeechFailure&) const = default;
};

// {"text": ...} or the failure for one recognition of `file`.
using SpeechOutcome = std::variant<Answer, SpeechFailure>;

SpeechOutcome speechOutcome(const std::string& file, const std::string& localeId,
                            const std::vector<std::string>& vocabulary,
                            SpeechServices& services, const SpeechWaits& waits = {});

// Writes {"text": ...}, or fails (status 1).
void speech(const std::string& file, const std::string& localeId,
            const std::vector<std::string>& vocabulary, SpeechServices& services);

}  // namespace tolvo::helper
