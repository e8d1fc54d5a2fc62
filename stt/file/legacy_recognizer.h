#pragma once
// The older on-device recognizer ("--legacy"), as far as the rest of the
// program asks about it. The legacy file job extends this interface with
// what it needs for recognition itself.

#include "stt/frame/locale.h"

namespace tolvo::stt {

class LegacyRecognizer {
 public:
  // Authorization states: 0 not determined, 3 authorized, others refusals.
  static constexpr int kNotDetermined = 0;
  static constexpr int kAuthorized = 3;

  virtual ~LegacyRecognizer() = default;
  virtual int authorizationStatus() = 0;
  // True when a recognizer exists for `locale` and it can run on the device.
  virtual bool supportsOnDeviceRecognition(const Locale& locale) = 0;
};

}  // namespace tolvo::stt
