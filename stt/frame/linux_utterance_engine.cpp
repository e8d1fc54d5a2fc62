#include "stt/frame/linux_utterance_engine.h"

#include "speech/utterance_cuts.h"
#include "stt/frame/linux_speech_engine.h"
#include "stt/frame/output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvo::stt {

namespace {

using speech::Utterance;

// The end of a stream's text that goes with its next utterance: about
// the 224 tokens a whisper decoder takes as its prompt.
constexpr size_t kContextBytes = 800;
// A pause this long holds back the partials of its utterance until the
// audio its final will have is known (speech::PauseDetector::settled()).
constexpr double kHoldPartialsInPauseSeconds = 0.1;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isBlank(const speech::Transcription& transcription) {
  const auto blank = [](const std::string& text) { return std::all_of(text.begin(), text.end(), isSpace); };
  return blank(transcription.text) &&
         std::all_of(transcription.words.begin(), transcription.words.end(),
                     [&](const speech::TimedWord& word) { return blank(word.text); });
}

class UtteranceTranscriber : public Transcriber {
 public:
  explicit UtteranceTranscriber(TranscriberSettings settings) : settings_(std::move(settings)) {}
  const TranscriberSettings& settings() const override { return settings_; }
  std::vector<AudioFormat> availableCompatibleAudioFormats() const override {
    return {AudioFormat{speech::kEngineRate, 1}};
  }

 private:
  TranscriberSettings settings_;
};

// The live stream's requests, made one at a time on a thread of its own.
// Finals queue up and are all sent; a partial is only taken when nothing
// is being sent or waiting, and its answer is dropped once its utterance
// has a final on the way. A partial that fails is skipped (noted on
// standard error): the next partial or the final covers its audio. Only
// a failed final fails the stream.
//
// What a partial computed is reused: its decoding goes with the next
// request of the same utterance as a draft (the engine checks it against
// the new audio and keeps what still holds), and a final whose audio,
// prompt and language are those of the latest partial is that partial's
// answer, given as final without asking again; when that partial is still
// under way, its answer becomes the final.
class Requests {
 public:
  // `withContext`: each utterance is recognised with the finals before it
  // as its prompt.
  Requests(std::shared_ptr<speech::UtteranceEngine> engine, Transcriber& transcriber,
           std::string language, bool withContext)
      : engine_(std::move(engine)), transcriber_(transcriber), language_(std::move(language)),
        withContext_(withContext), thread_([this] { serve(); }) {}
  ~Requests() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      if (partialCancellation_) partialCancellation_->cancel();
    }
    changed_.notify_all();
    thread_.join();
  }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Sends `utterance` for a partial result if nothing else is under way;
  // returns whether it was taken.
  bool offerPartial(const Utterance& utterance) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || !jobs_.empty() || failure_) return false;
    jobs_.push_back(Job{false, utterance, std::nullopt});
    changed_.notify_all();
    return true;
  }

  // Queues the final of `utterance`. A partial on its way is abandoned:
  // its answer would be dropped, and the final goes out one call sooner;
  // unless it is of the final's very audio, when its answer is the final.
  void final(Utterance utterance) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A partial not yet taken up is dropped.
    std::erase_if(jobs_, [](const Job& job) { return !job.final; });
    finalized_ = std::max(finalized_, utterance.serial);
    if (running_ && !running_->final && jobs_.empty() && sameRequest(*running_, utterance)) {
      promoted_ = true;
      return;
    }
    // (A partial promoted to an earlier final goes on.)
    if (partialCancellation_ && !promoted_) partialCancellation_->cancel();
    std::optional<speech::Transcription> answer;
    // Only with no final before it, which could change the prompt.
    if (latest_ && jobs_.empty() && !(running_ && (running_->final || promoted_)) &&
        sameRequest(latest_->asked, utterance))
      answer = latest_->text;
    jobs_.push_back(Job{true, std::move(utterance), std::move(answer)});
    changed_.notify_all();
  }

  // Waits until every final was answered or a final failed.
  Status drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || (!busy_ && jobs_.empty()); });
    return failure_;
  }

  Status failure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  struct Asked {
    uint64_t serial = 0;
    uint64_t firstSample = 0;
    size_t samples = 0;
    std::string prompt;
  };
  struct Job {
    bool final = false;
    Utterance utterance;
    std::optional<speech::Transcription> answer;  // known already: not asked again
  };
  struct Running {
    bool final = false;
    Asked asked;
  };
  struct Answer {
    Asked asked;
    speech::Transcription text;
    std::vector<int> draft;
  };

  // Whether `asked` was the request `utterance` makes now (the same audio
  // with the same prompt).
  bool sameRequest(const Asked& asked, const Utterance& utterance) const {
    return asked.serial == utterance.serial && asked.firstSample == utterance.firstSample &&
           asked.samples == utterance.samples.size() && asked.prompt == context_;
  }
  bool sameRequest(const Running& running, const Utterance& utterance) const {
    return sameRequest(running.asked, utterance);
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      const std::string prompt = context_;
      speech::Result<speech::Transcription> text = speech::Transcription{};
      std::vector<int> next;  // the call's draft for the next request
      bool abandoned = false;
      if (job.answer) {
        text = std::move(*job.answer);
      } else {
        std::shared_ptr<Cancellation> cancellation;
        if (!job.final) partialCancellation_ = cancellation = std::make_shared<Cancellation>();
        running_ = Running{job.final, Asked{job.utterance.serial, job.utterance.firstSample,
                                            job.utterance.samples.size(), prompt}};
        promoted_ = false;
        std::vector<int> draft;
        if (latest_ && latest_->asked.serial == job.utterance.serial) draft = latest_->draft;
        lock.unlock();
        text = engine_->transcribeLive(job.utterance.samples, language_, prompt,
                                            job.utterance.start(), cancellation.get(), draft,
                                            &next);
        abandoned = cancellation && cancellation->isCancelled();
        lock.lock();
        partialCancellation_.reset();
        running_.reset();
        if (promoted_ && !abandoned) {
          // The final's audio is this partial's: its answer is the final.
          promoted_ = false;
          if (text) {
            job.final = true;
          } else {
            // The final is asked for on its own after all.
            jobs_.push_front(Job{true, job.utterance, std::nullopt});
          }
        }
        lock.unlock();
        if (!text && !job.final && !abandoned)
          Out::err("partial result skipped: " + text.error().text);
        lock.lock();
      }
      busy_ = false;
      if (text && !job.final && !abandoned)
        latest_ = Answer{Asked{job.utterance.serial, job.utterance.firstSample,
                               job.utterance.samples.size(), prompt},
                         text.value(), std::move(next)};
      if (job.final && latest_ && latest_->asked.serial <= job.utterance.serial) latest_.reset();
      if (!text) {
        if (job.final && !failure_) failure_ = text.error();
      } else if (isBlank(text.value())) {
        // A stretch without words (noise, breath) gives no line: a final
        // always has text, and an empty partial would only blank the last.
      } else if (job.final || (!abandoned && job.utterance.serial > finalized_)) {
        TranscriptionResult result;
        result.isFinal = job.final;
        result.text = attributedText(text.value());
        result.range = TimeRange{job.utterance.start(), job.utterance.duration()};
        if (job.final && withContext_) remember(result.text.plain());
        transcriber_.results().push(std::move(result));
      }
      if (failure_) jobs_.clear();
      changed_.notify_all();
    }
  }

  // Keeps the end of the text so far, at most kContextBytes from a word's
  // start (the decoder takes the last part of a prompt only).
  void remember(const std::string& final) {
    context_ += (context_.empty() ? "" : " ") + final;
    if (context_.size() <= kContextBytes) return;
    size_t from = context_.find(' ', context_.size() - kContextBytes);
    context_ = from == std::string::npos ? "" : context_.substr(from + 1);
  }

  std::shared_ptr<speech::UtteranceEngine> engine_;
  Transcriber& transcriber_;
  std::string language_;
  bool withContext_;
  std::string context_;  // the finals so far, for the next utterance's prompt
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t finalized_ = 0;  // the latest utterance with a final queued
  Status failure_;
  std::shared_ptr<Cancellation> partialCancellation_;
  std::optional<Running> running_;  // the request under way at the engine
  bool promoted_ = false;           // the partial under way answers its utterance's final
  std::optional<Answer> latest_;    // the latest partial's answer, until its final
  std::thread thread_;
};

class UtteranceAnalyzer : public Analyzer {
 public:
  UtteranceAnalyzer(UtteranceSpeechEngine& owner, Modules modules)
      : owner_(owner), modules_(std::move(modules)) {}

  Status prepareToAnalyze(const std::optional<AudioFormat>&) override { return owner_.prepare(); }

  Expected<std::optional<double>> analyzeFile(AudioFile& file) override {
    // The engine reads the file itself, as it goes; its errors are the
    // reader's.
    if (file.length() == 0 || !(file.sampleRate() > 0)) return std::optional<double>();
    auto engine = ready();
    if (!engine) return engine.error();
    const double seconds = static_cast<double>(file.length()) / file.sampleRate();
    for (Transcriber* module : modules_) {
      auto text = engine.value()->transcribeFile(
          file, owner_.languageOf(module->settings().locale), "", 0, nullptr);
      if (!text) return text.error();
      TranscriptionResult result;
      result.isFinal = true;
      result.text = attributedText(text.value());
      result.range = TimeRange{0.0, seconds};
      module->results().push(std::move(result));
    }
    return std::optional<double>(seconds);
  }

  Status finalizeAndFinish(double) override {
    for (Transcriber* module : modules_) module->results().finish();
    return std::nullopt;
  }

  void cancelAndFinishNow() override {
    for (Transcriber* module : modules_) module->results().finish();
  }

  Status analyzeSequence(InputSequence& input) override {
    if (modules_.size() != 1) return EngineError{"a stream takes exactly one transcriber"};
    auto engine = ready();
    if (!engine) return engine.error();
    Transcriber& module = *modules_.front();
    requests_ = std::make_unique<Requests>(engine.value(), module,
                                           owner_.languageOf(module.settings().locale),
                                           owner_.carriesContext());
    // The end of the audio the latest partial was asked for, in samples
    // from the stream's start: sample counts, so that the interval below
    // is exact (seconds as doubles would put 2.3 - 1.8 just under 0.5).
    uint64_t partialEnd = 0;
    const auto endOf = [](const Utterance& u) { return u.firstSample + u.samples.size(); };
    const auto interval = static_cast<uint64_t>(std::llround(kPartialIntervalSeconds * speech::kSampleRate));
    while (auto buffer = input.next()) {
      if (Status failed = requests_->failure()) return failed;
      for (Utterance& ended : detector_.push(buffer->samples)) requests_->final(std::move(ended));
      const Utterance* growing = detector_.current();
      if (!growing) continue;
      if (auto settled = detector_.settled()) {
        // The pause has gone on long enough that the utterance's final
        // audio is known unless speech comes back: asked for as a partial
        // now, its answer is the final when the pause or the input ends.
        if (endOf(*settled) > partialEnd && requests_->offerPartial(*settled))
          partialEnd = endOf(*settled);
        continue;
      }
      // In a pause, the settled audio is asked for soon: a partial now
      // would only hold it up.
      if (detector_.pauseSeconds() >= kHoldPartialsInPauseSeconds) continue;
      if (endOf(*growing) - std::max(partialEnd, growing->firstSample) >= interval &&
          requests_->offerPartial(*growing))
        partialEnd = endOf(*growing);
    }
    return std::nullopt;
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    Status failed;
    if (requests_) {
      // The final of the last utterance; a partial on its way is abandoned
      // so that the final waits for its own call only.
      if (auto last = detector_.finish()) requests_->final(std::move(*last));
      failed = requests_->drain();
      requests_.reset();
    }
    // A failure ends the stream through the returned error alone: the
    // results end without it, so that no error event follows the fatal
    // line.
    for (Transcriber* module : modules_) module->results().finish();
    return failed;
  }

 private:
  Expected<std::shared_ptr<speech::UtteranceEngine>> ready() {
    if (Status failed = owner_.prepare()) return *failed;
    return owner_.utteranceEngine();
  }

  UtteranceSpeechEngine& owner_;
  Modules modules_;
  speech::PauseDetector detector_;
  std::unique_ptr<Requests> requests_;
};

}  // namespace

AttributedText attributedText(const speech::Transcription& transcription) {
  AttributedText out;
  for (const speech::TimedWord& word : transcription.words) {
    size_t begin = 0;
    while (begin < word.text.size() && isSpace(word.text[begin])) ++begin;
    size_t end = word.text.size();
    while (end > begin && isSpace(word.text[end - 1])) --end;
    if (begin == end) continue;
    if (!out.runs.empty() && begin > 0)
      out.runs.push_back(Run{word.text.substr(0, begin), std::nullopt, std::nullopt});
    const double start = word.start;
    const double finish = std::max(word.start, word.end);
    out.runs.push_back(
        Run{word.text.substr(begin, end - begin), TimeRange{start, finish - start}, word.confidence});
  }
  if (out.runs.empty() && !transcription.text.empty())
    out.runs.push_back(Run{transcription.text, std::nullopt, std::nullopt});
  return out;
}

std::unique_ptr<Transcriber> UtteranceSpeechEngine::makeTranscriber(
    const TranscriberSettings& settings) {
  return std::make_unique<UtteranceTranscriber>(settings);
}

std::optional<AudioFormat> UtteranceSpeechEngine::bestAvailableAudioFormat(const Modules&) {
  return AudioFormat{speech::kEngineRate, 1};
}

std::unique_ptr<Analyzer> UtteranceSpeechEngine::makeAnalyzer(
    const Modules& modules, const std::optional<AnalyzerOptions>&) {
  return std::make_unique<UtteranceAnalyzer>(*this, modules);
}

Expected<std::unique_ptr<AudioFile>> UtteranceSpeechEngine::openAudioFile(const std::string& path) {
  return openSndfile(path);
}

}  // namespace tolvo::stt
