#include "stt/frame/status.h"

namespace tolvo::stt {

namespace {

std::string joinLocales(const std::vector<Locale>& locales) {
  std::string text;
  for (const auto& locale : locales) {
    if (!text.empty()) text += ',';
    text += locale.bcp47();
  }
  return text;
}

}  // namespace

std::string describeFormat(const AudioFormat& format) {
  return describeDouble(format.sampleRate) + "Hz/" + std::to_string(format.channelCount) + "ch";
}

StringMap statusReport(const Config& config, Platform& platform) {
  SpeechEngine& engine = platform.engine;
  const auto transcriber =
      engine.makeTranscriber(presetSettings(Preset::transcription, config.locale));
  const Modules modules{transcriber.get()};

  const auto best = engine.bestAvailableAudioFormat(modules);
  const bool available = engine.isAvailable();
  const auto resolved = engine.supportedLocale(config.locale);
  const AssetStatus assets = engine.assetStatus(modules);
  const auto supported = engine.supportedLocales();
  const auto installed = engine.installedLocales();
  const auto reserved = engine.reservedLocales();
  const int maxReserved = engine.maximumReservedLocales();
  std::string formats;
  for (const auto& format : transcriber->availableCompatibleAudioFormats()) {
    if (!formats.empty()) formats += ';';
    formats += describeFormat(format);
  }
  const int auth = platform.legacy.authorizationStatus();
  const bool onDevice = platform.legacy.supportsOnDeviceRecognition(config.locale);

  return StringMap{
      {"type", "status"},
      {"speechTranscriberAvailable", available ? "true" : "false"},
      {"requestedLocale", config.locale.bcp47()},
      {"resolvedLocale", resolved ? resolved->bcp47() : ""},
      {"assetStatus", assetStatusName(assets)},
      {"supportedLocales", joinLocales(supported)},
      {"installedLocales", joinLocales(installed)},
      {"reservedLocales", joinLocales(reserved)},
      {"maxReservedLocales", std::to_string(maxReserved)},
      {"compatibleFormats", formats},
      {"bestFormat", best ? describeFormat(*best) : ""},
      {"sfAuthStatus", std::to_string(auth)},
      {"sfOnDevice", onDevice ? "true" : "false"},
      {"os", platform.osVersion},
  };
}

void status(const Config& config, Platform& platform) {
  Out::emit(statusReport(config, platform));
  Out::exit(0);
}

}  // namespace tolvo::stt
