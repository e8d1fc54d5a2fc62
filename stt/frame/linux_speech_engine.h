#pragma once
// The Linux speech engine: pocketsphinx behind the SpeechEngine seam.
//
// Models live in a folder (TOLVO_STT_MODELS, default Debian's
// /usr/share/pocketsphinx/model) whose subfolders are named by locale
// ("en-us"), each holding an acoustic model folder (the one with an "mdef"
// file), a language model (*.lm.bin) and a dictionary (*.dict or *.dic).
// The supported and the installed locales are the ones found there; nothing
// is ever downloaded. The decoder takes 16 kHz mono 16-bit audio.
//
// Model retention: an analyzer made with ModelRetention::processLifetime
// keeps its decoder in the engine for the rest of the process, and later
// analyzers of the same locale reuse it; any other analyzer loads a decoder
// for itself. With TOLVO_DEBUG set, every model load writes a notice
// ("loading speech model ...") to standard error.

#include "common/speech_decoder.h"
#include "common/speech_models.h"
#include "stt/frame/speech_engine.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ps_decoder_s;
struct fe_s;

namespace tolvo::stt {

// The decoder's audio format.
inline constexpr double kDecoderRate = 16000.0;
inline constexpr int kDecoderChannels = 1;

// One installed model: its files and the locale its folder is named for.
struct ModelPaths : speech::ModelFiles {
  Locale locale{"en-US"};
};

// The complete models in `folder`, ordered by subfolder name.
std::vector<ModelPaths> findModels(const std::string& folder);
// The supported locale for a request: the same BCP-47 form, else the same
// language preferring the same region, else none.
std::optional<size_t> matchLocale(const std::vector<Locale>& supported, const Locale& request);

// A loaded pocketsphinx decoder. One analysis at a time (lock busy()).
class Decoder {
 public:
  // Fails with "cannot load the speech model in <folder>"; a load that the
  // library ends arms the same text with the mode's prefix for the
  // supervisor (Out::loadFailureLine).
  static Expected<std::shared_ptr<Decoder>> load(const ModelPaths& model, speech::DecoderUse use);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  ps_decoder_s* ps() const { return ps_; }
  // Feature frames per second (10 ms frames: 100).
  double frameRate() const { return frameRate_; }
  std::mutex& busy() { return busy_; }
  // Puts back what one analysis leaves behind for the next, so that the
  // same audio gives the same result in any process and at any point of a
  // session: the dither's random numbers (a generator the library keeps for
  // the whole process) start again from the same seed. Call with busy()
  // held, before the analysis.
  void resetForAnalysis();
  // A front end for whole utterances that keeps their silences: the
  // decoder's own drops the frames its voice activity detection calls
  // silence, and in an utterance processed whole those frames are missing
  // from the frame count, so every word after a pause would get an earlier
  // time than it has in the audio. Made on first use from the decoder's
  // settings; nullptr when it cannot be made. Call with busy() held.
  fe_s* wholeUtteranceFrontEnd();

  // The words of the current best hypothesis as runs: each word a run with
  // its time range (`offsetFrames` added to its frames, so that a time
  // reads as a frame count over the frame rate: 1.23, not
  // 1.2300000000000002) and, when asked, its posterior confidence in 0..1;
  // single spaces between words as runs without attributes. Silences and
  // fillers carry no run.
  AttributedText hypothesis(const AttributeOptions& attributes, double offsetFrames) const;

 private:
  explicit Decoder(ps_decoder_s* ps, double frameRate) : ps_(ps), frameRate_(frameRate) {}
  ps_decoder_s* ps_;
  double frameRate_;
  fe_s* wholeUtteranceFrontEnd_ = nullptr;
  std::mutex busy_;
};

// A transcriber module of this engine. The analyzer hands it a decoder and
// the audio; the default operations report that the module cannot take
// that kind of input.
class LinuxTranscriber : public Transcriber {
 public:
  LinuxTranscriber(TranscriberSettings settings, std::optional<ModelPaths> model)
      : settings_(std::move(settings)), model_(std::move(model)) {}
  const TranscriberSettings& settings() const override { return settings_; }
  std::vector<AudioFormat> availableCompatibleAudioFormats() const override {
    return {AudioFormat{kDecoderRate, kDecoderChannels}};
  }
  // The model of the module's locale; none when it is not installed.
  const std::optional<ModelPaths>& model() const { return model_; }
  // The decoder the module needs: the progressive preset's (volatile
  // results, as makeTranscriber picks the module) decodes live streams only.
  speech::DecoderUse decoderUse() const {
    return settings_.reportingOptions.volatileResults ? speech::DecoderUse::liveStreams
                                                      : speech::DecoderUse::wholeFiles;
  }

  virtual Expected<std::optional<double>> analyzeFile(AudioFile& file, Decoder& decoder);
  virtual Status finalizeFile(double through);
  virtual Status analyzeSequence(InputSequence& input, Decoder& decoder);
  virtual Status finalizeSequence();
  // Ends the results at once.
  virtual void cancel();

 private:
  TranscriberSettings settings_;
  std::optional<ModelPaths> model_;
};

// The seed of the dither's random numbers at the start of every analysis.
inline constexpr unsigned long kDitherSeed = 1;

// Files up to this length are decoded as one utterance, with the feature
// normalisation of the whole recording (the most accurate way); longer
// ones are cut at their quietest 0.3 s between kMinCutSeconds and this
// length into utterances decoded one after the other, each with its own
// normalisation, so that time and memory stay linear in the length. Chosen
// on concatenated LibriVox recordings (bench/stt-file): 300 s decoded whole
// gave 29.2 % word errors and 200 MB; cut at 60 s at most, 30.1 % and
// 125 MB; at 30 s, 31.1 %; carrying a live normalisation over from one
// utterance to the next, 32.3 %.
inline constexpr double kMaxFileUtteranceSeconds = 60.0;
inline constexpr double kMinCutSeconds = 30.0;
inline constexpr double kQuietWindowSeconds = 0.3;

// The module of the plain transcription preset: a file decoded utterance by
// utterance (see kMaxFileUtteranceSeconds), each utterance with words one
// final result whose words carry times from the start of the file; every
// result after the first begins with a space run, so the joined transcript
// reads as one text.
class FileTranscriberModule : public LinuxTranscriber {
 public:
  using LinuxTranscriber::LinuxTranscriber;
  Expected<std::optional<double>> analyzeFile(AudioFile& file, Decoder& decoder) override;
};

// The module of the progressive preset (live streams); built by the live
// stream code in stt/live/.
std::unique_ptr<LinuxTranscriber> makeProgressiveTranscriber(const TranscriberSettings& settings,
                                                             std::optional<ModelPaths> model);

// Reads `file` as the decoder's samples in bounded steps: mixed down to
// mono and resampled to 16 kHz (the speech library's reader).
using DecoderSampleReader = speech::SampleReader;

// Reads `file` whole with a DecoderSampleReader.
inline Expected<std::vector<int16_t>> decoderSamples(AudioFile& file) {
  auto samples = speech::readSamples(file);
  if (!samples) return samples.error();
  return std::move(samples.value());
}

// How the engine tells an installed model: by its files alone (the modes
// that load the model next, and fail with their own line when it does not
// load), or by whether it loads (the status report and "--ensure-model",
// whose answer is all the host learns of the model).
enum class ModelCheck { filesFound, loads };

// The wait for a model loaded to find out whether it loads: a model loads
// in well under a second, one that takes this long counts as one that
// does not.
inline constexpr std::chrono::seconds kModelCheckWait{60};

class LinuxSpeechEngine : public SpeechEngine {
 public:
  explicit LinuxSpeechEngine(std::string folder = speech::modelsFolder(),
                             ModelCheck check = ModelCheck::filesFound);

  bool isAvailable() override { return true; }
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
  std::vector<Locale> supportedLocales() override;
  // With ModelCheck::loads, the models that load; else all.
  std::vector<Locale> installedLocales() override;
  std::unique_ptr<Transcriber> makeTranscriber(const TranscriberSettings& settings) override;
  AssetStatus assetStatus(const Modules& modules) override;
  std::vector<Locale> reservedLocales() override { return {}; }
  int maximumReservedLocales() override { return 0; }
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules,
                                         const std::optional<AnalyzerOptions>& options) override;
  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override;

  // A decoder for `model` made for `use`: the retained one if there is
  // one, else a new one, retained when `retention` asks for the process
  // lifetime.
  Expected<std::shared_ptr<Decoder>> decoderFor(const ModelPaths& model, speech::DecoderUse use,
                                                ModelRetention retention);
  // Takes the decoder of an ended analysis and frees the one it took
  // before. The programs end their process right after their last
  // analysis, without freeing anything: freeing a decoder of some 80,000
  // words then would only delay the last line and the exit (about 25 ms).
  // So at most one decoder is kept beyond its analysis. Any thread.
  void setAside(std::shared_ptr<Decoder> decoder);

 private:
  std::optional<ModelPaths> modelFor(const Locale& locale) const;
  // Why `model` does not load (ModelCheck::loads only; found once per
  // process), or none.
  std::optional<std::string> damageOf(const ModelPaths& model);
  std::vector<ModelPaths> models_;
  ModelCheck check_;
  std::mutex checkedMutex_;
  std::map<std::string, std::optional<std::string>> checked_;
  std::mutex retainedMutex_;
  std::map<std::pair<std::string, speech::DecoderUse>, std::shared_ptr<Decoder>> retained_;
  // Apart from retainedMutex_, which a load holds.
  std::mutex setAsideMutex_;
  std::shared_ptr<Decoder> setAside_;
};

// libsndfile: any format it opens.
inline Expected<std::unique_ptr<AudioFile>> openSndfile(const std::string& path) {
  auto file = speech::openSndfile(path);
  if (!file) return file.error();
  return std::move(file.value());
}

// "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64".
std::string linuxOsVersion();

}  // namespace tolvo::stt
