#include "stt/live/stdin_mode.h"

#include "stt/frame/model_assets.h"
#include "stt/frame/output.h"
#include "stt/live/live_stream.h"

#include <unistd.h>

namespace tolvo::stt {

std::unique_ptr<Transcriber> makeProgressiveTranscriberFor(SpeechEngine& engine,
                                                           const Locale& locale) {
  TranscriberSettings settings = presetSettings(Preset::progressiveTranscription, locale);
  settings.attributeOptions.audioTimeRange = true;
  return engine.makeTranscriber(settings);
}

void modernStdin(const Config& config, Platform& platform) {
  SpeechEngine& engine = platform.engine;
  const Locale resolved = resolveLocale(config, engine);
  std::shared_ptr<Transcriber> transcriber = makeProgressiveTranscriberFor(engine, resolved);
  if (Status error = ensureModel(config, engine, *transcriber))
    Out::fail(5, "model install failed: " + error->text);

  Out::setLoadFailure(7, "stream failed: ");
  Out::setDecodeFailure(7, "stream failed: ");
  const LiveStreamSetup setup{engine,
                              transcriber,
                              // As given: a rate of zero or below names no
                              // audio and gets the converter's failure.
                              config.sampleRate,
                              STDIN_FILENO,
                              platform.makeConverter,
                              standardStreamOutput()};
  if (auto failure = runLiveStream(setup)) Out::fail(failure->code, failure->message);
  Out::exit(0);
}

}  // namespace tolvo::stt
