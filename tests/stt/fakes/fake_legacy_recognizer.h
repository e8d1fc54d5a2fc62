#pragma once
// A scripted legacy recognizer, read from the fake engine's script:
//
//   "sfAuthStatus": 3              the authorization status (default 3)
//   "sfOnDevice": true             on-device support, for the status report
//                                  and the recognizer (default true)
//   "legacy": {                    every key optional
//     "requestStatus": 3,          the status the permission request gives
//     "locales": ["en-US"],        locales (BCP-47) that have a recognizer
//                                  (default: every locale)
//     "available": true,
//     "partials": 1,               provisional results before the outcome
//     "error": "...",              recognition reports this error
//     "text": "...",               the final best transcription
//     "segments": [ {"text": "hi", "timestamp": 0.5, "duration": 0.25,
//                    "confidence": 0.9} ]
//   }

#include "stt/file/legacy_recognizer.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace tolvo::stt::fake {

class FakeLegacySpeechRecognizer : public LegacySpeechRecognizer {
 public:
  FakeLegacySpeechRecognizer(nlohmann::json spec, bool onDevice)
      : spec_(std::move(spec)), onDevice_(onDevice) {}
  bool isAvailable() override { return spec_.value("available", true); }
  bool supportsOnDeviceRecognition() override { return onDevice_; }
  void recognitionTask(const LegacyRecognitionRequest&, LegacyResultHandler handler) override {
    std::thread([spec = spec_, handler = std::move(handler)] {
      LegacyResult partial;
      for (int i = 0; i < spec.value("partials", 0); ++i) handler(&partial, nullptr);
      if (spec.contains("error")) {
        const EngineError error{spec["error"].get<std::string>()};
        handler(nullptr, &error);
        return;
      }
      LegacyResult result;
      result.isFinal = true;
      result.formattedString = spec.value("text", "");
      for (const auto& s : spec.value("segments", nlohmann::json::array()))
        result.segments.push_back(LegacySegment{s.value("text", ""), s.value("timestamp", 0.0),
                                                s.value("duration", 0.0),
                                                s.value("confidence", 0.0f)});
      handler(&result, nullptr);
    }).detach();
  }

 private:
  nlohmann::json spec_;
  bool onDevice_;
};

class FakeLegacyRecognizer : public LegacyRecognizer {
 public:
  explicit FakeLegacyRecognizer(nlohmann::json script) : script_(std::move(script)) {}
  int authorizationStatus() override { return script_.value("sfAuthStatus", kAuthorized); }
  bool supportsOnDeviceRecognition(const Locale&) override {
    return script_.value("sfOnDevice", true);
  }
  void requestAuthorization(std::function<void(int)> handler) override {
    const int status = legacy().value("requestStatus", kAuthorized);
    std::thread([handler = std::move(handler), status] { handler(status); }).detach();
  }
  std::unique_ptr<LegacySpeechRecognizer> recognizer(const Locale& locale) override {
    const nlohmann::json spec = legacy();
    if (spec.contains("locales")) {
      bool found = false;
      for (const auto& id : spec["locales"]) found = found || id.get<std::string>() == locale.bcp47();
      if (!found) return nullptr;
    }
    return std::make_unique<FakeLegacySpeechRecognizer>(spec, script_.value("sfOnDevice", true));
  }

 private:
  nlohmann::json legacy() const {
    return script_.contains("legacy") ? script_["legacy"] : nlohmann::json::object();
  }
  nlohmann::json script_;
};

}  // namespace tolvo::stt::fake
