#pragma once
// tolvo-stt's speech engines over an utterance engine of the speech library
// (speech/engine.h: the neural recognizer, a local whisper server), which
// recognises a stretch of 16 kHz audio whole.
//
// Files are recognised whole, in one call. A live stream is split into
// utterances at pauses (speech/utterance_cuts.h); while an utterance grows,
// its audio so far is recognised again every kPartialIntervalSeconds of
// audio for a partial result, but only when the previous answer has come
// back, so a slow engine never builds a queue, and a partial whose
// utterance already has its final on the way is dropped (audio never is);
// each utterance gets a final at its pause, and the last one at the end of
// input, when a partial still under way is abandoned so that the final
// waits for its own call only. Work is reused (the engine's
// transcribeLive()): each request of an utterance carries the draft its
// previous answer left; once a pause has lasted as long as the part of it
// an utterance keeps, the audio its final will have is asked for at once
// (partials wait while a pause goes on), and a final whose audio and prompt
// are those of that request is its answer, taken over if still under way. A partial that fails is skipped (the next
// partial or the final covers its audio); a final that fails ends the
// stream with its error. A stretch in which the engine hears no
// words (noise) gives no result at all, so a final always has text. An
// engine may take the finals before an utterance as its prompt
// (carriesContext), so that an utterance cut mid-sentence reads on as
// the sentence does.
//
// UtteranceSpeechEngine answers the questions every such engine answers
// alike (formats, transcribers, analyzers, files); the locale and model
// questions are its subclasses' (linux_whisper_server_engine.h,
// linux_neural_speech_engine.h).

#include "speech/engine.h"
#include "stt/frame/speech_engine.h"

#include <memory>
#include <string>

namespace tolvo::stt {

// Seconds of new audio between two partial requests of one utterance.
inline constexpr double kPartialIntervalSeconds = 0.5;

// The engine's words as attributed text: one run per word, with its time
// range and confidence; the white space a word begins with (its
// separator) as a run without attributes of its own, dropped before the
// first word. Words that are only white space are skipped. A transcription
// without words but with text gives that text as one run without
// attributes.
AttributedText attributedText(const speech::Transcription& transcription);

class UtteranceSpeechEngine : public SpeechEngine {
 public:
  std::unique_ptr<Transcriber> makeTranscriber(const TranscriberSettings& settings) override;
  std::vector<Locale> reservedLocales() override { return {}; }
  int maximumReservedLocales() override { return 0; }
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules,
                                         const std::optional<AnalyzerOptions>& options) override;
  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override;

  // The engine the analyzers use (made on first use by the subclass).
  virtual Expected<std::shared_ptr<speech::UtteranceEngine>> utteranceEngine() = 0;
  // Makes the engine ready before the first audio (loads a model); called
  // by prepareToAnalyze and before each analysis. Default: nothing.
  virtual Status prepare() { return std::nullopt; }
  // The language sent with the audio of `locale` ("" to let the engine
  // decide). Default: the locale's ISO language.
  virtual std::string languageOf(const Locale& locale) { return locale.language(); }
  // Whether a live stream's utterances go with the finals before them as
  // their prompt, as a file's windows do. Default: no.
  virtual bool carriesContext() { return false; }
};

}  // namespace tolvo::stt
