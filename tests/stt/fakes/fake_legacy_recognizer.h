#pragma once
// A scripted legacy recognizer: "sfAuthStatus" (default 3) and
// "sfOnDevice" (default true) of the fake engine's script.

#include "stt/file/legacy_recognizer.h"

#include <nlohmann/json.hpp>

namespace tolvo::stt::fake {

class FakeLegacyRecognizer : public LegacyRecognizer {
 public:
  explicit FakeLegacyRecognizer(nlohmann::json script) : script_(std::move(script)) {}
  int authorizationStatus() override { return script_.value("sfAuthStatus", kAuthorized); }
  bool supportsOnDeviceRecognition(const Locale&) override {
    return script_.value("sfOnDevice", true);
  }

 private:
  nlohmann::json script_;
};

}  // namespace tolvo::stt::fake
