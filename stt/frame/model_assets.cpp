#include "stt/frame/model_assets.h"

#include "stt/frame/output.h"

#include <cstdio>

namespace tolvo::stt {

std::string localeListText(const std::vector<Locale>& locales) {
  std::string text = "[";
  for (size_t i = 0; i < locales.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + locales[i].bcp47() + "\"";
  }
  return text + "]";
}

Locale resolveLocale(const Config& config, SpeechEngine& engine) {
  if (auto resolved = engine.supportedLocale(config.locale)) return *resolved;
  Out::fail(4, "locale " + config.locale.bcp47() +
                   " not supported; supported: " + localeListText(engine.supportedLocales()));
}

Status ensureModel(const Config& config, SpeechEngine& engine, Transcriber& transcriber) {
  const Modules modules{&transcriber};
  const AssetStatus assets = engine.assetStatus(modules);
  if (assets == AssetStatus::unsupported)
    Out::fail(4, "assets unsupported for " + config.locale.bcp47());
  if (assets == AssetStatus::installed) return std::nullopt;
  if (config.noDownload)
    Out::fail(5, std::string("model not installed (status=") + assetStatusName(assets) + ")");

  auto request = engine.assetInstallationRequest(modules);
  if (!request) return request.error();
  if (!request.value()) return std::nullopt;
  InstallationRequest& install = *request.value();

  Out::err("downloading speech model for " + config.locale.bcp47() + "\u2026");
  Progress& progress = install.progress();
  auto observation = progress.observe([&progress] {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, "%.3f", progress.fractionCompleted());
    Out::emit(StringMap{{"type", "progress"}, {"fraction", fraction}});
  });
  Status outcome = install.downloadAndInstall();
  observation.invalidate();
  return outcome;
}

std::unique_ptr<Transcriber> makeFileTranscriber(SpeechEngine& engine, const Locale& locale) {
  TranscriberSettings settings = presetSettings(Preset::transcription, locale);
  settings.attributeOptions.audioTimeRange = true;
  settings.attributeOptions.transcriptionConfidence = true;
  return engine.makeTranscriber(settings);
}

void ensureMode(const Config& config, Platform& platform) {
  const Locale resolved = resolveLocale(config, platform.engine);
  const auto transcriber = makeFileTranscriber(platform.engine, resolved);
  if (Status error = ensureModel(config, platform.engine, *transcriber))
    Out::fail(5, "model install failed: " + error->text);
  Out::emit(StringMap{{"type", "ready"}, {"locale", resolved.bcp47()}});
  Out::exit(0);
}

}  // namespace tolvo::stt
