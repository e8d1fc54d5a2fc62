// The module of the progressive preset on pocketsphinx: one live stream
// decoded utterance by utterance while the audio arrives.
//
// - The stream starts a new decoder stream (times count from its start) and
//   an utterance.
// - After every buffer the hypothesis of the utterance in progress is read;
//   whenever its text changes it is pushed as a provisional result covering
//   the time of its words.
// - When the decoder's voice activity detection reports the end of a stretch
//   of speech, the utterance is ended and its words pushed as a final
//   result; the next utterance starts at once.
// - The end of input ends the pending utterance the same way.
// - Once per stream, after 1.5 s of speech, the stream is decoded again from
//   its start with the feature means adapted (see warmUpIfDue).
//
// Latency: the decoder's second pass (fwdflat) costs 0.17–0.39 s per final
// on the LibriVox recordings against about 20 ms without it, for no gain in
// accuracy in this incremental setting (bench/stt-live), so the stream runs
// on a search without it. The engine makes stream decoders without it; a
// decoder that has it (one shared with the file path) gets a live search
// made once from the same language model, and the file search is selected
// again afterwards.

#include "stt/frame/linux_speech_engine.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo::stt {

namespace {

constexpr const char* kLiveSearch = "tolvo-live";

// Selects the live search (without the second pass) on `ps`, creating it on
// first use; returns the name of the search that was selected before.
Expected<std::string> selectLiveSearch(ps_decoder_t* ps) {
  const char* current = ps_get_search(ps);
  if (current == nullptr) return EngineError{"the decoder has no search"};
  const std::string previous = current;
  // A decoder made without the second pass (as the engine makes them for
  // streams) serves the stream with its own search.
  if (previous == kLiveSearch || !cmd_ln_boolean_r(ps_get_config(ps), "-fwdflat")) return previous;
  if (ps_get_lm(ps, kLiveSearch) == nullptr) {
    ngram_model_t* lm = ps_get_lm(ps, previous.c_str());
    if (lm == nullptr) return EngineError{"the decoder has no language model"};
    // A search reads its passes from the decoder's configuration when it is
    // made; the flag is put back at once so that nothing else changes.
    cmd_ln_t* config = ps_get_config(ps);
    const long fwdflat = cmd_ln_int_r(config, "-fwdflat");
    cmd_ln_set_int_r(config, "-fwdflat", FALSE);
    const int made = ps_set_lm(ps, kLiveSearch, lm);
    cmd_ln_set_int_r(config, "-fwdflat", fwdflat);
    if (made < 0) return EngineError{"the decoder cannot make its live search"};
  }
  if (ps_set_search(ps, kLiveSearch) < 0) return EngineError{"the decoder cannot select its live search"};
  return previous;
}

// The time the words of `text` cover, or none when it has no timed word.
std::optional<TimeRange> wordsRange(const AttributedText& text) {
  std::optional<double> start;
  double end = 0;
  for (const auto& run : text.runs) {
    if (!run.audioTimeRange) continue;
    if (!start) start = run.audioTimeRange->start;
    end = std::max(end, run.audioTimeRange->end());
  }
  if (!start) return std::nullopt;
  return TimeRange{*start, std::max(0.0, end - *start)};
}

class ProgressiveTranscriberModule : public LinuxTranscriber {
 public:
  using LinuxTranscriber::LinuxTranscriber;

  Status analyzeSequence(InputSequence& input, Decoder& decoder) override {
    lock_ = std::unique_lock<std::mutex>(decoder.busy());
    decoder_ = &decoder;
    Status outcome = decode(input);
    // A failed analysis ends the job: the decoder is let go at once (the
    // analyzer that owns it may go before this module does).
    if (outcome) release();
    return outcome;
  }

  Status finalizeSequence() override {
    Status outcome;
    if (decoder_ != nullptr && inUtterance_) outcome = endUtterance();
    release();
    results().finish(outcome);
    return outcome;
  }

  void cancel() override {
    release();
    results().finish();
  }

 private:
  Status decode(InputSequence& input) {
    auto previous = selectLiveSearch(decoder_->ps());
    if (!previous) return previous.error();
    previousSearch_ = previous.value();
    if (Status error = startStream()) return error;

    while (auto buffer = input.next()) {
      if (buffer->format.sampleRate != kDecoderRate || buffer->format.channelCount != kDecoderChannels)
        return EngineError{"the decoder takes 16000 Hz mono audio"};
      if (buffer->samples.empty()) continue;
      if (!warmedUp_) heard_.insert(heard_.end(), buffer->samples.begin(), buffer->samples.end());
      if (Status error = feed(buffer->samples.data(), buffer->samples.size())) return error;
      if (!warmedUp_) {
        if (Status error = warmUpIfDue()) return error;
      }
    }
    return std::nullopt;
  }

  // Ends any utterance unheard, selects the decoder's own search again and
  // lets the decoder go.
  void release() {
    if (decoder_ != nullptr) {
      if (inUtterance_) ps_end_utt(decoder_->ps());
      if (!previousSearch_.empty() && previousSearch_ != kLiveSearch)
        ps_set_search(decoder_->ps(), previousSearch_.c_str());
    }
    inUtterance_ = false;
    decoder_ = nullptr;
    if (lock_.owns_lock()) lock_.unlock();
  }

  // A new decoder stream (times from zero) and its first utterance.
  Status startStream() {
    ps_decoder_t* ps = decoder_->ps();
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
      return EngineError{"the decoder cannot start the stream"};
    inUtterance_ = true;
    wasInSpeech_ = false;
    return std::nullopt;
  }

  // One piece of audio: decoded, its partial pushed if the text changed,
  // and the utterance ended if the speech just stopped.
  Status feed(const int16_t* samples, size_t count) {
    ps_decoder_t* ps = decoder_->ps();
    if (ps_process_raw(ps, samples, count, FALSE, FALSE) < 0)
      return EngineError{"the decoder cannot process the audio"};
    pushPartialIfChanged();
    const bool inSpeech = ps_get_in_speech(ps) != 0;
    if (wasInSpeech_ && !inSpeech) {
      if (Status error = endUtterance()) return error;
      if (ps_start_utt(ps) < 0) return EngineError{"the decoder cannot start an utterance"};
      inUtterance_ = true;
    }
    wasInSpeech_ = inSpeech;
    return std::nullopt;
  }

  // Live feature normalisation starts from the model's initial means and
  // adapts them only when an utterance ends, so a first utterance is decoded
  // against means that fit neither the speaker nor the channel (about 42 %
  // word errors on the LibriVox set, against 30 % once adapted). After
  // kWarmUpFrames of speech in the first utterance, that utterance is ended
  // unheard (which adapts the means) and the stream is decoded again from its
  // start; from then on the normalisation follows the speaker.
  Status warmUpIfDue() {
    if (finalsPushed_ > 0 || heard_.size() > kMaxWarmUpSamples) {
      warmedUp_ = true;  // adapted already by an ended utterance, or too late
      heard_.clear();
      return std::nullopt;
    }
    if (ps_get_n_frames(decoder_->ps()) < kWarmUpFrames) return std::nullopt;
    warmedUp_ = true;
    const std::vector<int16_t> heard = std::move(heard_);
    heard_.clear();
    ps_end_utt(decoder_->ps());
    inUtterance_ = false;
    if (Status error = startStream()) return error;
    // The host already shows the text heard so far: the replay's own
    // partials would only rewind it, so just the one after it is pushed.
    replaying_ = true;
    for (size_t at = 0; at < heard.size(); at += kReplayPieceSamples) {
      const size_t count = std::min(kReplayPieceSamples, heard.size() - at);
      if (Status error = feed(heard.data() + at, count)) {
        replaying_ = false;
        return error;
      }
    }
    replaying_ = false;
    pushPartialIfChanged();
    return std::nullopt;
  }

  void pushPartialIfChanged() {
    if (replaying_) return;
    AttributedText text = decoder_->hypothesis(AttributeOptions{true, false}, 0.0);
    std::string plain = text.plain();
    if (plain == lastPartial_) return;
    lastPartial_ = plain;
    const auto range = wordsRange(text);
    if (plain.empty() || !range) return;
    results().push(TranscriptionResult{false, std::move(text), *range});
  }

  // Ends the utterance in progress and pushes its words as a final result
  // (an utterance without words, noise only, gives none).
  Status endUtterance() {
    inUtterance_ = false;
    lastPartial_.clear();
    if (ps_end_utt(decoder_->ps()) < 0) return EngineError{"the decoder cannot finish the utterance"};
    AttributeOptions attributes = settings().attributeOptions;
    attributes.audioTimeRange = true;
    AttributedText text = decoder_->hypothesis(attributes, 0.0);
    const auto range = wordsRange(text);
    if (text.plain().empty() || !range) return std::nullopt;
    results().push(TranscriptionResult{true, std::move(text), *range});
    ++finalsPushed_;
    return std::nullopt;
  }

  // 1.5 s of speech (10 ms frames): enough for the means, measured on the
  // LibriVox set (bench/stt-live); the replay costs about 0.2 s once.
  static constexpr int kWarmUpFrames = 150;
  // Audio kept for the replay; past this (30 s at 16 kHz) it is given up.
  static constexpr size_t kMaxWarmUpSamples = 30 * 16000;
  // The replay goes through the decoder in the stream's own 100 ms pieces.
  static constexpr size_t kReplayPieceSamples = 1600;

  std::unique_lock<std::mutex> lock_;
  Decoder* decoder_ = nullptr;
  std::string previousSearch_;
  bool inUtterance_ = false;
  bool wasInSpeech_ = false;
  std::string lastPartial_;
  bool warmedUp_ = false;
  bool replaying_ = false;
  std::vector<int16_t> heard_;
  size_t finalsPushed_ = 0;
};

}  // namespace

std::unique_ptr<LinuxTranscriber> makeProgressiveTranscriber(const TranscriberSettings& settings,
                                                             std::optional<ModelPaths> model) {
  return std::make_unique<ProgressiveTranscriberModule>(settings, std::move(model));
}

}  // namespace tolvo::stt
