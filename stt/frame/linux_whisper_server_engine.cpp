#include "stt/frame/linux_whisper_server_engine.h"

#include "stt/frame/linux_speech_engine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvo::stt {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The words a server put in a failed answer, if any.
std::string serverMessage(const std::string& body) {
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return "";
  const auto error = parsed.find("error");
  if (error != parsed.end() && error->is_string()) return error->get<std::string>();
  if (error != parsed.end() && error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  const auto message = parsed.find("message");
  if (message != parsed.end() && message->is_string()) return message->get<std::string>();
  return "";
}

EngineError transferError(const http::Result& result) {
  using F = http::Result::Failure;
  switch (result.failure) {
    case F::couldNotConnect:
      return EngineError{"the speech server does not answer: " + result.error};
    case F::timedOut: return EngineError{"the speech server did not answer in time"};
    case F::tooLarge: return EngineError{"the speech server's answer is too large"};
    case F::cancelled: return EngineError{"the request was abandoned"};
    default: return EngineError{"the speech server could not be reached: " + result.error};
  }
}

EngineError statusError(const http::Result& result) {
  const std::string message = serverMessage(result.body);
  return EngineError{"the speech server answered HTTP " + std::to_string(result.status) +
                     (message.empty() ? "" : ": " + message)};
}

double secondsOf(const std::vector<int16_t>& samples) {
  return static_cast<double>(samples.size()) / kServerRate;
}

// ---- transcriber and analyzer -------------------------------------------

class ServerTranscriber : public Transcriber {
 public:
  explicit ServerTranscriber(TranscriberSettings settings) : settings_(std::move(settings)) {}
  const TranscriberSettings& settings() const override { return settings_; }
  std::vector<AudioFormat> availableCompatibleAudioFormats() const override {
    return {AudioFormat{kServerRate, 1}};
  }

 private:
  TranscriberSettings settings_;
};

// The live stream's requests, made one at a time on a thread of its own.
// Finals queue up and are all sent; a partial is only taken when nothing
// is being sent or waiting, and its answer is dropped once its utterance
// has a final on the way.
class Requests {
 public:
  Requests(std::shared_ptr<WhisperServerClient> client, Transcriber& transcriber,
           std::string language)
      : client_(std::move(client)), transcriber_(transcriber), language_(std::move(language)),
        thread_([this] { serve(); }) {}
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
    jobs_.push_back(Job{false, utterance});
    changed_.notify_all();
    return true;
  }

  // Queues the final of `utterance`. A partial on its way is abandoned:
  // its answer would be dropped, and the final goes out one round trip
  // sooner.
  void final(Utterance utterance) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (partialCancellation_) partialCancellation_->cancel();
    // A partial not yet taken up is dropped for the same reason.
    std::erase_if(jobs_, [](const Job& job) { return !job.final; });
    finalized_ = std::max(finalized_, utterance.serial);
    jobs_.push_back(Job{true, std::move(utterance)});
    changed_.notify_all();
  }

  // Waits until every final was answered or a request failed.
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
  struct Job {
    bool final = false;
    Utterance utterance;
  };

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      std::shared_ptr<Cancellation> cancellation;
      if (!job.final) partialCancellation_ = cancellation = std::make_shared<Cancellation>();
      lock.unlock();
      auto text = client_->transcribe(job.utterance.samples, language_, "",
                                      job.utterance.start(), cancellation.get());
      lock.lock();
      partialCancellation_.reset();
      busy_ = false;
      const bool abandoned = cancellation && cancellation->isCancelled();
      if (!text) {
        if (!abandoned && !failure_) failure_ = text.error();
      } else if (job.final || (!abandoned && job.utterance.serial > finalized_)) {
        TranscriptionResult result;
        result.isFinal = job.final;
        result.text = std::move(text.value());
        result.range = TimeRange{job.utterance.start(), job.utterance.duration()};
        transcriber_.results().push(std::move(result));
      }
      if (failure_) jobs_.clear();
      changed_.notify_all();
    }
  }

  std::shared_ptr<WhisperServerClient> client_;
  Transcriber& transcriber_;
  std::string language_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  uint64_t finalized_ = 0;  // the latest utterance with a final queued
  Status failure_;
  std::shared_ptr<Cancellation> partialCancellation_;
  std::thread thread_;
};

class ServerAnalyzer : public Analyzer {
 public:
  ServerAnalyzer(std::shared_ptr<WhisperServerClient> client, Modules modules)
      : client_(std::move(client)), modules_(std::move(modules)) {}

  Status prepareToAnalyze(const std::optional<AudioFormat>&) override { return std::nullopt; }

  Expected<std::optional<double>> analyzeFile(AudioFile& file) override {
    auto samples = decoderSamples(file);
    if (!samples) return samples.error();
    if (samples.value().empty()) return std::optional<double>();
    const double seconds = secondsOf(samples.value());
    for (Transcriber* module : modules_) {
      auto text = client_->transcribe(samples.value(), module->settings().locale.language(), "", 0);
      if (!text) return text.error();
      TranscriptionResult result;
      result.isFinal = true;
      result.text = std::move(text.value());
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
    Transcriber& module = *modules_.front();
    requests_ = std::make_unique<Requests>(client_, module, module.settings().locale.language());
    double partialEnd = 0;  // the end of the audio the latest partial was asked for
    while (auto buffer = input.next()) {
      if (Status failed = requests_->failure()) return failed;
      for (Utterance& ended : detector_.push(buffer->samples)) requests_->final(std::move(ended));
      const Utterance* growing = detector_.current();
      if (!growing) continue;
      if (growing->end() - std::max(partialEnd, growing->start()) >= kPartialIntervalSeconds &&
          requests_->offerPartial(*growing))
        partialEnd = growing->end();
    }
    return std::nullopt;
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    Status failed;
    if (requests_) {
      // The final of the last utterance; a partial on its way is abandoned
      // so that the final waits for its own round trip only.
      if (auto last = detector_.finish()) requests_->final(std::move(*last));
      failed = requests_->drain();
      requests_.reset();
    }
    for (Transcriber* module : modules_) module->results().finish(failed);
    return failed;
  }

 private:
  std::shared_ptr<WhisperServerClient> client_;
  Modules modules_;
  PauseDetector detector_;
  std::unique_ptr<Requests> requests_;
};

class RefusedInstallation : public InstallationRequest {
 public:
  explicit RefusedInstallation(EngineError error) : error_(std::move(error)) {}
  Progress& progress() override { return progress_; }
  Status downloadAndInstall() override { return error_; }

 private:
  EngineError error_;
  Progress progress_;
};

}  // namespace

std::optional<WhisperServerConfig> WhisperServerConfig::fromEnvironment() {
  auto url = environment("TOLVO_STT_URL");
  if (!url) return std::nullopt;
  return WhisperServerConfig{*url, environment("TOLVO_STT_SERVER_MODEL")};
}

WhisperServerClient::WhisperServerClient(WhisperServerConfig config)
    : config_(std::move(config)),
      base_(http::checkBaseUrl(config_.url).base),
      libraryProblem_(http::transferLibraryProblem()) {}

EngineError WhisperServerClient::noBase() const {
  if (libraryProblem_) return EngineError{*libraryProblem_};
  return EngineError{"the speech server is not on this machine"};
}

Status WhisperServerClient::check() {
  if (!base_) return noBase();
  http::Request request;
  request.url = *base_ + "/models";
  request.timeoutMs = kCheckTimeoutMs;
  const http::Result result = connection_.perform(request);
  if (!result.ok()) return transferError(result);
  // A server without a model list (whisper.cpp's) answers 404: it answers.
  if (result.status == 404) return std::nullopt;
  if (result.status != 200) return statusError(result);
  const auto body = nlohmann::json::parse(result.body, nullptr, false);
  const auto data = body.is_object() ? body.find("data") : body.end();
  if (!body.is_object() || data == body.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : *data)
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
      ids.push_back(entry["id"].get<std::string>());
  if (config_.model && std::find(ids.begin(), ids.end(), *config_.model) == ids.end())
    return EngineError{"the speech server does not offer the model " + *config_.model};
  if (ids.empty()) return EngineError{"the speech server lists no model"};
  return std::nullopt;
}

Expected<AttributedText> WhisperServerClient::transcribe(const std::vector<int16_t>& samples,
                                                         const std::string& language,
                                                         const std::string& prompt,
                                                         double offset,
                                                         Cancellation* cancellation) {
  if (!base_) return noBase();
  std::vector<http::FormPart> parts = {
      {"file", wavFile(samples), "audio.wav", "audio/wav"},
      {"response_format", "verbose_json", std::nullopt, std::nullopt},
      {"temperature", "0", std::nullopt, std::nullopt},
      {"timestamp_granularities[]", "word", std::nullopt, std::nullopt},
      {"timestamp_granularities[]", "segment", std::nullopt, std::nullopt},
  };
  if (config_.model) parts.push_back({"model", *config_.model, std::nullopt, std::nullopt});
  if (!language.empty()) parts.push_back({"language", language, std::nullopt, std::nullopt});
  if (!prompt.empty()) parts.push_back({"prompt", prompt, std::nullopt, std::nullopt});
  http::Multipart form = http::encodeMultipart(parts);

  http::Request request;
  request.url = *base_ + "/audio/transcriptions";
  request.body = std::move(form.body);
  request.contentType = std::move(form.contentType);
  request.timeoutMs =
      kRequestBaseTimeoutMs +
      static_cast<long>(secondsOf(samples) * kRequestSecondsPerAudioSecond * 1000.0);
  const http::Result result = connection_.perform(request, cancellation);
  if (!result.ok()) return transferError(result);
  if (result.status != 200) return statusError(result);
  return transcriptOfAnswer(result.body, offset);
}

WhisperServerEngine::WhisperServerEngine(WhisperServerConfig config, Locale requested)
    : client_(std::make_shared<WhisperServerClient>(std::move(config))),
      requested_(std::move(requested)) {}

std::unique_ptr<Transcriber> WhisperServerEngine::makeTranscriber(
    const TranscriberSettings& settings) {
  return std::make_unique<ServerTranscriber>(settings);
}

AssetStatus WhisperServerEngine::assetStatus(const Modules&) {
  if (!client_->usable()) return AssetStatus::unsupported;
  return client_->check() ? AssetStatus::supported : AssetStatus::installed;
}

Expected<std::unique_ptr<InstallationRequest>> WhisperServerEngine::assetInstallationRequest(
    const Modules&) {
  // Nothing is downloaded: the server holds the model. The request only
  // says why the server cannot be used.
  Status problem = client_->check();
  if (!problem) return std::unique_ptr<InstallationRequest>();
  return std::unique_ptr<InstallationRequest>(std::make_unique<RefusedInstallation>(*problem));
}

std::optional<AudioFormat> WhisperServerEngine::bestAvailableAudioFormat(const Modules&) {
  return AudioFormat{kServerRate, 1};
}

std::unique_ptr<Analyzer> WhisperServerEngine::makeAnalyzer(
    const Modules& modules, const std::optional<AnalyzerOptions>&) {
  return std::make_unique<ServerAnalyzer>(client_, modules);
}

Expected<std::unique_ptr<AudioFile>> WhisperServerEngine::openAudioFile(const std::string& path) {
  return openSndfile(path);
}

}  // namespace tolvo::stt
