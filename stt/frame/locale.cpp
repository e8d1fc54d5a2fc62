#include "stt/frame/locale.h"

#include <unicode/uloc.h>

#include <array>

namespace tolvo::stt {

namespace {

// Room for any identifier ICU produces from a reasonable input; longer
// results are treated as unreadable. ICU leaves a result that fills the
// buffer exactly without its terminating zero, so it is only ever given
// kIcuBuffer - 1 bytes of a zeroed buffer.
constexpr int kIcuBuffer = 256;
constexpr int kIcuCapacity = kIcuBuffer - 1;

std::string canonical(const std::string& identifier) {
  std::array<char, kIcuBuffer> buffer{};
  UErrorCode status = U_ZERO_ERROR;
  // forLanguageTag understands "en-US"; uloc_canonicalize also takes "en_US".
  int32_t parsed = 0;
  uloc_forLanguageTag(identifier.c_str(), buffer.data(), kIcuBuffer, &parsed, &status);
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(identifier.size()) ||
      buffer[0] == '\0') {
    status = U_ZERO_ERROR;
    buffer.fill('\0');
    uloc_canonicalize(identifier.c_str(), buffer.data(), kIcuBuffer, &status);
    if (U_FAILURE(status)) return "";
  }
  buffer[kIcuBuffer - 1] = '\0';
  return buffer.data();
}

}  // namespace

Locale::Locale(std::string identifier) : identifier_(std::move(identifier)) {
  const std::string icu = canonical(identifier_);
  std::array<char, kIcuBuffer> buffer{};
  UErrorCode status = U_ZERO_ERROR;
  uloc_toLanguageTag(icu.c_str(), buffer.data(), kIcuCapacity, false, &status);
  bcp47_ = U_FAILURE(status) || buffer[0] == '\0' ? "und" : std::string(buffer.data());

  status = U_ZERO_ERROR;
  buffer.fill('\0');
  uloc_getLanguage(icu.c_str(), buffer.data(), kIcuCapacity, &status);
  if (U_SUCCESS(status)) language_ = buffer.data();

  status = U_ZERO_ERROR;
  buffer.fill('\0');
  uloc_getCountry(icu.c_str(), buffer.data(), kIcuCapacity, &status);
  if (U_SUCCESS(status)) region_ = buffer.data();
}

}  // namespace tolvo::stt
