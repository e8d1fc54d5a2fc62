#pragma once
// The speech engine seam of tolvo-stt: everything the program asks of the
// on-device speech engine, in the program's own terms. The Linux backend
// (linux_speech_engine.*) stands pocketsphinx behind it; tests script a fake.
//
// Shape of a job:
//   - an engine answers questions about itself (availability, locales,
//     asset status, formats) and makes modules (transcribers) and analyzers;
//   - a transcriber is configured once from a locale and a preset; its
//     results() channel delivers recognition results until the analysis is
//     finished or fails;
//   - an analyzer drives its transcriber through audio: a whole file
//     (analyzeFile, then finalizeAndFinish or cancelAndFinishNow) or a stream
//     of buffers (analyzeSequence, then finalizeAndFinishThroughEndOfInput).
// Every operation that can fail returns its error as a value (EngineError,
// whose text is shown to the host unchanged after a fixed prefix).
//
// Threads: an engine, its transcribers and analyzers may be used from any
// one thread at a time; results() and InputSequence are meant to be fed on
// one thread and read on another, and Progress is observed from any thread.

#include "speech/audio_file.h"
#include "speech/result.h"
#include "stt/frame/locale.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvo::stt {

// The textual rendering of a failure, inserted unchanged into messages
// (the speech library's error, so that its failures pass through as they
// are).
using EngineError = speech::Error;

// Success (no value) or an error.
using Status = std::optional<EngineError>;

// A value or an error.
template <typename T>
class Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}            // NOLINT: implicit on purpose
  Expected(EngineError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const EngineError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, EngineError> v_;
};

// An audio format: sample rate and channel count. The decoder of the Linux
// engine takes 16000 Hz mono 16-bit samples.
struct AudioFormat {
  double sampleRate = 0;
  int channelCount = 0;
  bool operator==(const AudioFormat&) const = default;
};

// The engine's answer to "is the model for these modules there".
// Only unsupported and installed are read specially; the rest mean that an
// installation is needed.
enum class AssetStatus { unsupported, supported, downloading, installed };

// "unsupported", "supported", "downloading", "installed".
const char* assetStatusName(AssetStatus status);

// ---- transcriber configuration ------------------------------------------

// The engine's two presets: plain transcription gives final results only;
// progressive transcription also gives provisional (volatile) results.
enum class Preset { transcription, progressiveTranscription };

// The three option sets of a transcriber, as the presets fill them and the
// callers extend them.
struct TranscriptionOptions {
  // No option of this set is used by the program; kept so that a preset's
  // set is carried over whole.
  bool etiquetteReplacements = false;
};
struct ReportingOptions {
  bool volatileResults = false;  // provisional results before final ones
  bool fastResults = false;      // lower latency at some cost in accuracy
};
struct AttributeOptions {
  bool audioTimeRange = false;           // runs carry their audio time range
  bool transcriptionConfidence = false;  // runs carry a confidence
};

struct TranscriberSettings {
  Locale locale{"en-US"};
  TranscriptionOptions transcriptionOptions;
  ReportingOptions reportingOptions;
  AttributeOptions attributeOptions;
};

// The option sets of a preset (locale left at its default).
TranscriberSettings presetSettings(Preset preset, const Locale& locale);

// ---- results -------------------------------------------------------------

struct TimeRange {
  double start = 0;     // seconds from the start of the audio
  double duration = 0;  // seconds
  double end() const { return start + duration; }
};

// A stretch of text whose attributes do not change.
struct Run {
  std::string text;
  std::optional<TimeRange> audioTimeRange;
  std::optional<double> confidence;
};

// Text whose runs carry attributes; appending keeps each run's attributes.
struct AttributedText {
  std::vector<Run> runs;
  std::string plain() const;
  void append(const AttributedText& other);
};

struct TranscriptionResult {
  bool isFinal = false;
  AttributedText text;
  TimeRange range;  // the audio the result covers
};

// A channel of results: the engine pushes, the program reads. next() blocks
// until a result arrives or the channel is finished (normally or with an
// error). Any number of threads; order is kept.
class ResultChannel {
 public:
  void push(TranscriptionResult result);
  // Ends the channel; later pushes are dropped. The first finish wins.
  void finish(Status error = std::nullopt);
  // The next result; std::nullopt once the channel is finished and drained.
  std::optional<TranscriptionResult> next();
  // The error the channel was finished with, once next() returned nullopt.
  Status error() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TranscriptionResult> queue_;
  bool finished_ = false;
  Status error_;
};

// ---- modules and analysis -----------------------------------------------

// A transcriber module for one locale and one configuration.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual const TranscriberSettings& settings() const = 0;
  // Formats the module can take, in the engine's order.
  virtual std::vector<AudioFormat> availableCompatibleAudioFormats() const = 0;
  // Results of the analysis this module takes part in.
  ResultChannel& results() { return results_; }

 private:
  ResultChannel results_;
};

// An open audio file (the platform's audio file reader): the speech
// library's, whose reads fail as a Status.
using AudioFile = speech::AudioFile;

// One buffer of a live stream, already in the analyzer's format.
struct AudioBuffer {
  AudioFormat format;
  std::vector<int16_t> samples;  // interleaved
};

// An unbounded stream of buffers: a feeding thread pushes and finishes, the
// analyzer takes. push never blocks.
class InputSequence {
 public:
  void push(AudioBuffer buffer);
  void finish();
  // The next buffer; std::nullopt once finished and drained.
  std::optional<AudioBuffer> next();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<AudioBuffer> queue_;
  bool finished_ = false;
};

enum class AnalyzerPriority { background, utility, medium, userInitiated, high };
// lingering: the engine may keep the model for a while; processLifetime:
// the model stays loaded until the process ends.
enum class ModelRetention { whileInUse, lingering, processLifetime };

struct AnalyzerOptions {
  AnalyzerPriority priority = AnalyzerPriority::medium;
  ModelRetention modelRetention = ModelRetention::whileInUse;
};

// Drives its modules through audio. One analysis per analyzer.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Loads the model so that the first audio does not wait for it.
  virtual Status prepareToAnalyze(const std::optional<AudioFormat>& format) = 0;

  // Analyses the whole file. Returns the time (seconds) of the last sample
  // analysed, or std::nullopt when there was none.
  virtual Expected<std::optional<double>> analyzeFile(AudioFile& file) = 0;
  // Delivers every result up to `through` as final and finishes the modules'
  // result channels.
  virtual Status finalizeAndFinish(double through) = 0;
  // Stops at once and finishes the result channels.
  virtual void cancelAndFinishNow() = 0;

  // Takes buffers from `input` until it ends.
  virtual Status analyzeSequence(InputSequence& input) = 0;
  // Delivers pending results as final and finishes the result channels.
  virtual Status finalizeAndFinishThroughEndOfInput() = 0;
};

// The observable completed fraction of a model installation. The engine
// sets it from its own thread; observers are called after every change, on
// that thread.
class Progress {
 public:
  class Observation {
   public:
    Observation() = default;
    ~Observation() { invalidate(); }
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    // After this returns the handler is not called again.
    void invalidate();

   private:
    friend class Progress;
    Observation(Progress* progress, uint64_t id) : progress_(progress), id_(id) {}
    Progress* progress_ = nullptr;
    uint64_t id_ = 0;
  };

  double fractionCompleted() const;
  // Sets the fraction and calls every observer (no call before the first
  // change).
  void setFractionCompleted(double fraction);
  // Calls `onChange` after each change until the observation is invalidated.
  [[nodiscard]] Observation observe(std::function<void()> onChange);

 private:
  void remove(uint64_t id);
  mutable std::mutex fractionMutex_;
  double fraction_ = 0;
  // Held while observers run, so that invalidate() waits for a running call.
  std::mutex observersMutex_;
  std::vector<std::pair<uint64_t, std::function<void()>>> observers_;
  uint64_t nextId_ = 1;
};

class InstallationRequest {
 public:
  virtual ~InstallationRequest() = default;
  virtual Progress& progress() = 0;
  // Downloads and installs; returns when done or failed.
  virtual Status downloadAndInstall() = 0;
};

// The modules of one question or analysis (not owned).
using Modules = std::vector<Transcriber*>;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Whether the engine can run on this machine.
  virtual bool isAvailable() = 0;
  // Why it cannot, for the unavailable line after its fixed text (" (...)"),
  // or none. Default: none.
  virtual std::optional<std::string> unavailableReason() { return std::nullopt; }
  // The supported locale the engine deems equivalent to `locale`, or none.
  virtual std::optional<Locale> supportedLocale(const Locale& equivalentTo) = 0;
  // In the engine's order.
  virtual std::vector<Locale> supportedLocales() = 0;
  virtual std::vector<Locale> installedLocales() = 0;

  virtual std::unique_ptr<Transcriber> makeTranscriber(const TranscriberSettings& settings) = 0;

  // Asset inventory.
  virtual AssetStatus assetStatus(const Modules& modules) = 0;
  virtual std::vector<Locale> reservedLocales() = 0;
  virtual int maximumReservedLocales() = 0;
  // A request that installs the modules' model; nullptr when nothing needs
  // to be done.
  virtual Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) = 0;

  // The best format to feed the modules, or none.
  virtual std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) = 0;
  // An analyzer for the modules; `options` absent means the engine's default.
  virtual std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules,
                                                 const std::optional<AnalyzerOptions>& options) = 0;

  // The platform's audio file reader: any format it knows.
  virtual Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) = 0;
};

}  // namespace tolvo::stt
