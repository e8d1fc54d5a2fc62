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
// - Speech that never pauses long enough for the detection is cut: once an
//   utterance holds more than 30 s of audio (kMaxUtteranceSamples) it is
//   ended at the quietest point of its last 5 s; its words before
//   that point are its final, and the audio after it is decoded again as
//   the start of the next utterance (on a new decoder stream, its times
//   shifted back to the whole stream's). So finals keep coming, partials
//   stay short and the decoder's memory stays flat.
// - Once per stream, after 0.5, 1.0, 1.5 and 3 s of speech (the last at a
//   voiced moment only), the stream is decoded again from its start with
//   the feature means of the audio so far (see warmUp), while the speech
//   goes on, so that a short first utterance
//   has been decoded with means of its own audio when it ends; one that ends
//   before the first of these is decoded again with the means of its own
//   audio before its final. The means stay fixed through each utterance
//   (HeldMeans). Decoding every final with the means of its whole
//   utterance, as file mode does, would cost a decoding of the utterance
//   after its end (0.1-0.2 s per second of audio): bench/stt-live.
//
// Latency: the decoder's second pass (fwdflat) costs 0.17–0.39 s per final
// on the LibriVox recordings against about 20 ms without it, for no gain in
// accuracy in this incremental setting (bench/stt-live), so the stream runs
// on a search without it. The engine makes stream decoders without it; a
// decoder that has it (one shared with the file path) gets a live search
// made once from the same language model, and the file search is selected
// again afterwards.

#include "stt/frame/linux_speech_engine.h"
#include "speech/utterance_cuts.h"
#include "stt/live/linux_held_means.h"

#include <pocketsphinx.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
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

// The mean of the cepstra of `samples` over all their frames, as batch
// normalisation takes it over a whole utterance (file mode), from the
// decoder's front end for whole utterances; none when it cannot be made.
std::optional<std::vector<mfcc_t>> cepstralMean(Decoder& decoder, const std::vector<int16_t>& samples) {
  fe_t* fe = decoder.wholeUtteranceFrontEnd();
  const feat_t* feat = ps_get_feat(decoder.ps());
  if (fe == nullptr || feat == nullptr || feat->cmn_struct == nullptr) return std::nullopt;
  const int32 length = feat->cmn_struct->veclen;
  if (length <= 0 || fe_get_output_size(fe) != length) return std::nullopt;
  mfcc_t** cepstra = nullptr;
  int32 frames = 0;
  fe_start_stream(fe);
  if (fe_start_utt(fe) < 0 || fe_process_utt(fe, samples.data(), samples.size(), &cepstra, &frames) < 0) {
    if (cepstra != nullptr) fe_free_2d(cepstra);
    return std::nullopt;
  }
  std::vector<mfcc_t> rest(static_cast<size_t>(length));
  int32 restFrames = 0;
  fe_end_utt(fe, rest.data(), &restFrames);
  std::optional<std::vector<mfcc_t>> mean;
  if (frames > 0) {
    std::vector<double> sum(static_cast<size_t>(length), 0.0);
    for (int32 f = 0; f < frames; ++f)
      for (int32 i = 0; i < length; ++i) sum[static_cast<size_t>(i)] += cepstra[f][i];
    mean.emplace(static_cast<size_t>(length));
    for (size_t i = 0; i < sum.size(); ++i) (*mean)[i] = static_cast<mfcc_t>(sum[i] / frames);
  }
  if (cepstra != nullptr) fe_free_2d(cepstra);
  return mean;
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

// The words of a hypothesis split at a cut (seconds): the words whose
// middle comes before it are kept, with the spaces between them; decoding
// goes on from `resumeAt`, where the words left out begin: the end of the
// last word kept when that reaches past the cut, the start of the first word
// left out when that begins before it, else the cut itself. So no audio is
// decoded twice into words and none is skipped.
struct WordsSplit {
  AttributedText kept;
  double resumeAt = 0;
};

WordsSplit splitAt(const AttributedText& text, double cut) {
  WordsSplit split;
  double lastKeptEnd = -std::numeric_limits<double>::infinity();
  double firstLeftStart = std::numeric_limits<double>::infinity();
  for (const auto& run : text.runs) {
    if (!run.audioTimeRange) continue;
    const TimeRange& range = *run.audioTimeRange;
    if (range.start + range.duration / 2 >= cut) {
      firstLeftStart = std::min(firstLeftStart, range.start);
      continue;
    }
    if (!split.kept.runs.empty()) split.kept.runs.push_back(Run{" ", std::nullopt, std::nullopt});
    split.kept.runs.push_back(run);
    lastKeptEnd = range.end();
  }
  split.resumeAt = std::max(lastKeptEnd, std::min(cut, firstLeftStart));
  return split;
}

class ProgressiveTranscriberModule : public LinuxTranscriber {
 public:
  using LinuxTranscriber::LinuxTranscriber;

  Status analyzeSequence(InputSequence& input, Decoder& decoder) override {
    lock_ = std::unique_lock<std::mutex>(decoder.busy());
    decoder_ = &decoder;
    // Making the front end for whole utterances seeds the dither's
    // generator itself: it is made first, so that the seed set next holds
    // for the first stream as for later ones.
    decoder.wholeUtteranceFrontEnd();
    decoder.resetForAnalysis();
    const feat_t* feat = ps_get_feat(decoder.ps());
    means_.attach(feat != nullptr ? feat->cmn_struct : nullptr);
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
    if (Status error = startStream(0)) return error;

    while (auto buffer = input.next()) {
      if (buffer->format.sampleRate != kDecoderRate || buffer->format.channelCount != kDecoderChannels)
        return EngineError{"the decoder takes 16000 Hz mono audio"};
      if (Status error = feed(buffer->samples.data(), buffer->samples.size())) return error;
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

  // A new decoder stream whose first sample is `startSample` of the whole
  // stream (the decoder counts its frames from zero again), and its first
  // utterance.
  Status startStream(size_t startSample) {
    ps_decoder_t* ps = decoder_->ps();
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
      return EngineError{"the decoder cannot start the stream"};
    streamStart_ = startSample;
    utteranceStart_ = startSample;
    utterance_.clear();
    inUtterance_ = true;
    wasInSpeech_ = false;
    return std::nullopt;
  }

  // Frames of the whole stream before the decoder's current stream.
  double offsetFrames() const {
    return static_cast<double>(streamStart_) * decoder_->frameRate() / kDecoderRate;
  }

  // Samples given to the decoder's current stream.
  size_t fedInStream() const { return utteranceStart_ + utterance_.size() - streamStart_; }

  // Audio of the stream: decoded in pieces that end on the decision grid
  // of the decoder's stream, so that what is decided (the warm-up, the end
  // of an utterance, a cut) does not depend on how the audio arrived.
  Status feed(const int16_t* samples, size_t count) {
    while (count > 0) {
      const size_t toGrid = kDecisionSamples - fedInStream() % kDecisionSamples;
      const size_t piece = std::min(count, toGrid);
      if (Status error = feedPiece(samples, piece, piece == toGrid)) return error;
      samples += piece;
      count -= piece;
    }
    return std::nullopt;
  }

  // One piece of audio: decoded and its partial pushed if the text changed;
  // on the grid, the warm-up done when due, the utterance ended if the
  // speech just stopped, or cut if it has grown past the longest utterance.
  Status feedPiece(const int16_t* samples, size_t count, bool onGrid) {
    ps_decoder_t* ps = decoder_->ps();
    if (!warmedUp_ && !replaying_) heard_.insert(heard_.end(), samples, samples + count);
    utterance_.insert(utterance_.end(), samples, samples + count);
    if (Status error = process(samples, count)) return error;
    pushPartialIfChanged();
    if (!onGrid) return std::nullopt;
    if (!warmedUp_ && !replaying_ && warmUpDue()) return warmUp();
    const bool inSpeech = ps_get_in_speech(ps) != 0;
    if (wasInSpeech_ && !inSpeech) {
      if (Status error = endUtterance()) return error;
      if (ps_start_utt(ps) < 0) return EngineError{"the decoder cannot start an utterance"};
      inUtterance_ = true;
      utteranceStart_ += utterance_.size();
      utterance_.clear();
    }
    wasInSpeech_ = inSpeech;
    if (utterance_.size() > kMaxUtteranceSamples) return cutUtterance();
    return std::nullopt;
  }

  // Ends the overlong utterance at the quietest point of its last seconds:
  // the words before that point are its final; the audio after it starts
  // the next utterance on a new decoder stream.
  Status cutUtterance() {
    const size_t size = utterance_.size();
    const size_t cut = speech::quietestPoint(utterance_.data(), size, size - kCutLookBackSamples, size,
                                     kQuietWindowSamples);
    double resumeAt = 0;
    if (Status error = endUtterance(static_cast<double>(utteranceStart_ + cut) / kDecoderRate,
                                    &resumeAt))
      return error;
    const double resumeSample = std::round(resumeAt * kDecoderRate);
    const size_t resume = std::clamp(static_cast<size_t>(std::max(0.0, resumeSample)),
                                     utteranceStart_, utteranceStart_ + size);
    const std::vector<int16_t> tail(
        utterance_.begin() + static_cast<std::ptrdiff_t>(resume - utteranceStart_),
        utterance_.end());
    if (Status error = startStream(resume)) return error;
    return replay(tail);
  }

  // Feeds audio heard already in the stream's own pieces; only the partial
  // after it is pushed, as the host shows the text heard so far.
  Status replay(const std::vector<int16_t>& heard) {
    const bool outer = replaying_;
    replaying_ = true;
    Status outcome;
    for (size_t at = 0; at < heard.size() && !outcome; at += kReplayPieceSamples)
      outcome = feed(heard.data() + at, std::min(kReplayPieceSamples, heard.size() - at));
    replaying_ = outer;
    if (!outcome) pushPartialIfChanged();
    return outcome;
  }

  // Live feature normalisation starts from the model's initial means and
  // adapts them only when an utterance ends, so a first utterance is decoded
  // against means that fit neither the speaker nor the channel (about 42 %
  // word errors on the LibriVox set, against 30 % once adapted). At each of
  // kWarmUpStageFrames of speech in the first utterance, that utterance is
  // ended unheard and the stream is decoded again from its start with the
  // means of the audio heard so far (taken over all its frames, as file
  // mode takes them over a whole utterance); after the last stage the
  // normalisation follows the speaker. A first utterance that ends between
  // stages keeps the words of its live decoding with the last stage's
  // means; one that ends before the first stage is decoded again the same
  // way with the means of its own audio (redecodeUnwarmed).
  bool warmUpDue() {
    const int frames = ps_get_n_frames(decoder_->ps());
    const bool lateStage = atLastStage();
    if (finalsPushed_ > 0 || heard_.size() > kMaxWarmUpSamples ||
        (lateStage && frames > kLateStageLastFrame)) {
      // Adapted already by an ended utterance, or too late: a replay now
      // would hold the stream up for longer than it may.
      warmedUp_ = true;
      heard_.clear();
      return false;
    }
    // The loudness (mean square) of the decision piece just taken, beside
    // the quietest of the stream so far (its noise floor).
    double loudness = 0;  // below near silence: not voiced
    if (utterance_.size() >= kDecisionSamples) {
      loudness = speech::energyOf(utterance_.data() + utterance_.size() - kDecisionSamples, kDecisionSamples) /
                 kDecisionSamples;
      quietestLoudness_ = std::min(quietestLoudness_, loudness);
    }
    if (frames < kWarmUpStageFrames[stage_]) return false;
    // The late stage's replay takes a few tenths of a second. It is taken
    // only while the speech goes on (the piece well above the noise floor
    // and above near silence), when the end of the utterance is at least
    // the decoder's half second of silence away, so that its final does
    // not wait for the replay.
    return !lateStage ||
           (loudness >= kVoicedOverQuietest * quietestLoudness_ && loudness >= kVoicedLeastLoudness);
  }

  // Whether the warm-up stage due next is its last (the late one).
  bool atLastStage() const { return stage_ + 1 == std::size(kWarmUpStageFrames); }

  // One stage of the warm-up: the stream decoded again from its start with
  // the means of all its audio so far. The earlier stages keep that audio
  // for the next one and note how much of it their means covered (see
  // decodedWithStageMeans); the last one ends the warm-up.
  Status warmUp() {
    const bool last = atLastStage();
    ++stage_;
    std::vector<int16_t> heard = last ? std::move(heard_) : heard_;
    if (last) {
      warmedUp_ = true;
      heard_.clear();
    }
    const auto mean = cepstralMean(*decoder_, heard);
    ps_end_utt(decoder_->ps());
    inUtterance_ = false;
    if (Status error = startStream(0)) return error;
    // Without the means (no front end), those the ended utterance adapted.
    if (mean) means_.set(*mean);
    else means_.keepLibraryMeans();
    stageSamples_ = mean ? heard.size() : 0;
    return replay(heard);
  }

  // Whether the utterance in progress was decoded from its start with means
  // that a stage took over at least kStageOwnSamples of its own audio (not
  // over noise before it alone). Its live words then stand for its final:
  // decoding it again with the means of all its audio gave the same word
  // errors on the spoken cards (19.0 %; the means of the first 0.5 s and of
  // the whole card differ by 8-13 in Euclidean distance, yet cost no word)
  // and cost that decoding after the end of input (bench/stt-live).
  bool decodedWithStageMeans() const {
    return stageSamples_ >= utteranceStart_ + kStageOwnSamples;
  }

  // The first utterance, ended (by a pause or the end of input) before the
  // warm-up was done, decoded again on a new decoder stream from its start
  // with the means of its own audio, so that its final is not made against
  // the model's initial means (short dictations: 35 % word errors on the
  // spoken cards of pocketsphinx-testdata against 5 % in file mode), unless
  // a warm-up stage did that already. An utterance without words so far
  // (noise) leaves the warm-up to the next. Costs a decoding of the
  // utterance (at most the first stage's length of speech) after its end.
  Status redecodeUnwarmed() {
    ps_decoder_t* ps = decoder_->ps();
    const char* words = ps_get_hyp(ps, nullptr);
    if (words == nullptr || *words == '\0') return std::nullopt;
    warmedUp_ = true;
    heard_.clear();
    if (decodedWithStageMeans()) return std::nullopt;
    const auto mean = cepstralMean(*decoder_, utterance_);
    if (!mean) return std::nullopt;
    ps_end_utt(ps);
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0)
      return EngineError{"the decoder cannot start the stream"};
    streamStart_ = utteranceStart_;
    means_.set(*mean);
    for (size_t at = 0; at < utterance_.size(); at += kReplayPieceSamples)
      if (Status error = process(utterance_.data() + at, std::min(kReplayPieceSamples, utterance_.size() - at)))
        return error;
    return std::nullopt;
  }

  // Gives `count` samples to the decoder, its feature means held.
  Status process(const int16_t* samples, size_t count) {
    if (ps_process_raw(decoder_->ps(), samples, count, FALSE, FALSE) < 0)
      return EngineError{"the decoder cannot process the audio"};
    means_.hold();
    return std::nullopt;
  }

  void pushPartialIfChanged() {
    if (replaying_) return;
    AttributedText text = decoder_->hypothesis(AttributeOptions{true, false}, offsetFrames());
    std::string plain = text.plain();
    if (plain == lastPartial_) return;
    lastPartial_ = plain;
    const auto range = wordsRange(text);
    if (plain.empty() || !range) return;
    results().push(TranscriptionResult{false, std::move(text), *range});
  }

  // Ends the utterance in progress and pushes its words as a final result
  // (an utterance without words, noise only, gives none). With a cut
  // (seconds), only the words kept by splitAt count, and `resumeAt` gets
  // the time where the words left out begin.
  Status endUtterance(std::optional<double> cut = std::nullopt, double* resumeAt = nullptr) {
    if (!cut && !warmedUp_)
      if (Status error = redecodeUnwarmed()) return error;
    inUtterance_ = false;
    lastPartial_.clear();
    if (ps_end_utt(decoder_->ps()) < 0) return EngineError{"the decoder cannot finish the utterance"};
    means_.carryOver();
    AttributeOptions attributes = settings().attributeOptions;
    attributes.audioTimeRange = true;
    AttributedText text = decoder_->hypothesis(attributes, offsetFrames());
    if (cut) {
      WordsSplit split = splitAt(text, *cut);
      text = std::move(split.kept);
      if (resumeAt != nullptr) *resumeAt = split.resumeAt;
    }
    const auto range = wordsRange(text);
    if (text.plain().empty() || !range) return std::nullopt;
    results().push(TranscriptionResult{true, std::move(text), *range});
    ++finalsPushed_;
    return std::nullopt;
  }

  // Decisions fall every 100 ms of a decoder stream, as the stream's own
  // chunks of 16 kHz input do.
  static constexpr size_t kDecisionSamples = 1600;
  // The longest utterance (30 s): long enough that speech with pauses
  // never gets there, short enough for partials of a line or two.
  static constexpr size_t kMaxUtteranceSamples = 30 * 16000;
  // The overlong utterance is cut in its last 5 s (decoded again as the
  // start of the next one), at the quietest 0.3 s.
  static constexpr size_t kCutLookBackSamples = 5 * 16000;
  static constexpr size_t kQuietWindowSamples = 4800;
  // The warm-up's stages in frames of speech (10 ms): 0.5 and 1.0 s give a
  // short first utterance means of its own audio before it ends; 1.5 s
  // gives most of the gain; the late one at 3 s, taken at the first
  // decision in speech up to 4 s (kLateStageLastFrame), gives a longer
  // first utterance means of more of its audio (word errors of the live
  // finals on the LibriVox recordings 31.0 % to 28.2 %, file mode 28.2 %;
  // the spoken cards 19.0 % to 4.8 %; bench/stt-live). The replays cost
  // about 0.05, 0.1, 0.2 and 0.3 s of decoding while the speech goes on.
  static constexpr int kWarmUpStageFrames[] = {50, 100, 150, 300};
  static constexpr int kLateStageLastFrame = 400;
  // Voiced: 9 dB over the quietest decision piece of the stream, and a
  // mean square over that of a 16-bit signal of amplitude 30 (near silence).
  static constexpr double kVoicedOverQuietest = 8.0;
  static constexpr double kVoicedLeastLoudness = 900.0;
  // 0.5 s at 16 kHz: the least of an utterance's own audio whose means let
  // its live decoding stand for its final.
  static constexpr size_t kStageOwnSamples = 8000;
  // Audio kept for the replay; past this (30 s at 16 kHz) it is given up.
  static constexpr size_t kMaxWarmUpSamples = 30 * 16000;
  // The replay goes through the decoder in the stream's own 100 ms pieces.
  static constexpr size_t kReplayPieceSamples = 1600;

  HeldMeans means_;
  std::unique_lock<std::mutex> lock_;
  Decoder* decoder_ = nullptr;
  // Sample indices in the whole stream: the first sample of the decoder's
  // stream and of the utterance in progress, whose audio utterance_ holds.
  size_t streamStart_ = 0;
  size_t utteranceStart_ = 0;
  std::vector<int16_t> utterance_;
  std::string previousSearch_;
  bool inUtterance_ = false;
  bool wasInSpeech_ = false;
  std::string lastPartial_;
  bool warmedUp_ = false;
  bool replaying_ = false;
  std::vector<int16_t> heard_;
  size_t finalsPushed_ = 0;
  // Warm-up stages done, and the audio (samples from the stream's start)
  // whose means the last one took; 0 when it had none.
  size_t stage_ = 0;
  size_t stageSamples_ = 0;
  // Loudness of the quietest decision piece of the warm-up so far.
  double quietestLoudness_ = std::numeric_limits<double>::infinity();
};

}  // namespace

std::unique_ptr<LinuxTranscriber> makeProgressiveTranscriber(const TranscriberSettings& settings,
                                                             std::optional<ModelPaths> model) {
  return std::make_unique<ProgressiveTranscriberModule>(settings, std::move(model));
}

}  // namespace tolvo::stt
