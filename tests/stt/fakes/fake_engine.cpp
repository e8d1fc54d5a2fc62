#include "tests/stt/fakes/fake_engine.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace tolvo::stt::fake {

namespace {

const char* retentionName(ModelRetention r) {
  switch (r) {
    case ModelRetention::whileInUse:
      return "whileInUse";
    case ModelRetention::lingering:
      return "lingering";
    case ModelRetention::processLifetime:
      return "processLifetime";
  }
  return "?";
}

std::vector<Locale> locales(const nlohmann::json& list) {
  std::vector<Locale> out;
  for (const auto& id : list) out.emplace_back(id.get<std::string>());
  return out;
}

std::optional<AudioFormat> format(const nlohmann::json& pair) {
  if (!pair.is_array() || pair.size() != 2) return std::nullopt;
  return AudioFormat{pair[0].get<double>(), pair[1].get<int>()};
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  return object[key].get<std::string>();
}

class FakeTranscriber : public Transcriber {
 public:
  explicit FakeTranscriber(TranscriberSettings settings, std::vector<AudioFormat> formats)
      : settings_(std::move(settings)), formats_(std::move(formats)) {}
  const TranscriberSettings& settings() const override { return settings_; }
  std::vector<AudioFormat> availableCompatibleAudioFormats() const override { return formats_; }

 private:
  TranscriberSettings settings_;
  std::vector<AudioFormat> formats_;
};

class FakeAudioFile : public AudioFile {
 public:
  FakeAudioFile(std::string path, nlohmann::json spec) : path_(std::move(path)), spec_(std::move(spec)) {}
  int64_t length() const override { return spec_.value("frames", int64_t{0}); }
  double sampleRate() const override { return spec_.value("sampleRate", 16000.0); }
  int channelCount() const override { return 1; }
  Status read(int64_t, std::vector<float>& out) override {
    out.clear();
    return std::nullopt;
  }
  const std::string& path() const { return path_; }
  const nlohmann::json& spec() const { return spec_; }

 private:
  std::string path_;
  nlohmann::json spec_;
};

class FakeInstallation : public InstallationRequest {
 public:
  explicit FakeInstallation(FakeEngine& engine) : engine_(engine) {}
  Progress& progress() override { return progress_; }
  Status downloadAndInstall() override {
    engine_.log("downloadAndInstall");
    // The platform reports progress from a thread of its own.
    std::thread worker([this] {
      for (const auto& f : engine_.script().value("progress", nlohmann::json::array()))
        progress_.setFractionCompleted(f.get<double>());
    });
    worker.join();
    if (auto error = text(engine_.script(), "downloadError")) {
      // A late change after the failure must not reach the caller.
      return EngineError{*error};
    }
    engine_.markInstalled();
    return std::nullopt;
  }

 private:
  FakeEngine& engine_;
  Progress progress_;
};

class FakeAnalyzer : public Analyzer {
 public:
  FakeAnalyzer(FakeEngine& engine, Modules modules) : engine_(engine), modules_(std::move(modules)) {}

  Status prepareToAnalyze(const std::optional<AudioFormat>& f) override {
    engine_.log(std::string("prepareToAnalyze ") + (f ? "format" : "none"));
    if (auto error = text(engine_.script(), "prepareError")) return EngineError{*error};
    return std::nullopt;
  }

  Expected<std::optional<double>> analyzeFile(AudioFile& file) override {
    auto& fakeFile = dynamic_cast<FakeAudioFile&>(file);
    spec_ = fakeFile.spec();
    engine_.log("analyzeFile " + fakeFile.path());
    const double delay = spec_.value("delaySeconds", 0.0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (auto error = text(spec_, "analyzeError")) return EngineError{*error};
    for (const auto& r : spec_.value("results", nlohmann::json::array())) {
      TranscriptionResult result;
      result.isFinal = r.value("final", true);
      result.range = TimeRange{r.value("start", 0.0), r.value("duration", 0.0)};
      for (const auto& run : r.value("runs", nlohmann::json::array())) {
        Run out{run.value("text", ""), std::nullopt, std::nullopt};
        if (run.contains("start"))
          out.audioTimeRange = TimeRange{run["start"].get<double>(), run.value("duration", 0.0)};
        if (run.contains("confidence")) out.confidence = run["confidence"].get<double>();
        result.text.runs.push_back(std::move(out));
      }
      for (auto* module : modules_) module->results().push(result);
    }
    if (spec_.contains("lastSampleTime")) {
      if (spec_["lastSampleTime"].is_null()) return std::optional<double>();
      return std::optional<double>(spec_["lastSampleTime"].get<double>());
    }
    return std::optional<double>(static_cast<double>(file.length()) / file.sampleRate());
  }

  Status finalizeAndFinish(double through) override {
    engine_.log("finalizeAndFinish " + std::to_string(through));
    finish();
    if (auto error = text(spec_, "finalizeError")) return EngineError{*error};
    return std::nullopt;
  }

  void cancelAndFinishNow() override {
    engine_.log("cancelAndFinishNow");
    finish();
  }

  Status analyzeSequence(InputSequence& input) override {
    engine_.log("analyzeSequence");
    if (modules_.size() != 1) return EngineError{"a stream takes exactly one transcriber"};
    return fakeAnalyzeSequence(engine_, *modules_.front(), input);
  }

  Status finalizeAndFinishThroughEndOfInput() override {
    engine_.log("finalizeAndFinishThroughEndOfInput");
    if (modules_.size() != 1) return EngineError{"a stream takes exactly one transcriber"};
    return fakeFinalizeSequence(engine_, *modules_.front());
  }

 private:
  void finish() {
    Status error;
    if (auto t = text(spec_, "resultsError")) error = EngineError{*t};
    for (auto* module : modules_) module->results().finish(error);
  }

  FakeEngine& engine_;
  Modules modules_;
  nlohmann::json spec_ = nlohmann::json::object();
};

}  // namespace

FakeEngine::FakeEngine(nlohmann::json script) : script_(std::move(script)) {
  if (!script_.is_object()) script_ = nlohmann::json::object();
}

void FakeEngine::log(const std::string& line) {
  const auto path = text(script_, "log");
  if (!path) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  std::ofstream(*path, std::ios::app) << line << "\n";
}

void FakeEngine::markInstalled() { installedByDownload_ = true; }

bool FakeEngine::isAvailable() { return script_.value("available", true); }

std::vector<Locale> FakeEngine::supportedLocales() {
  return locales(script_.value("supported", nlohmann::json::array({"en-US"})));
}

std::vector<Locale> FakeEngine::installedLocales() {
  if (script_.contains("installed")) return locales(script_["installed"]);
  return supportedLocales();
}

std::optional<Locale> FakeEngine::supportedLocale(const Locale& request) {
  for (const auto& locale : supportedLocales())
    if (locale == request) return locale;
  const auto equivalent = script_.value("equivalent", nlohmann::json::object());
  if (equivalent.contains(request.bcp47())) return Locale(equivalent[request.bcp47()].get<std::string>());
  return std::nullopt;
}

std::unique_ptr<Transcriber> FakeEngine::makeTranscriber(const TranscriberSettings& settings) {
  log("makeTranscriber " + settings.locale.bcp47() +
      (settings.reportingOptions.volatileResults ? " progressive" : " plain") +
      (settings.attributeOptions.audioTimeRange ? " time" : "") +
      (settings.attributeOptions.transcriptionConfidence ? " confidence" : ""));
  std::vector<AudioFormat> formats;
  for (const auto& f : script_.value("formats", nlohmann::json::array({{16000.0, 1}})))
    if (auto af = format(f)) formats.push_back(*af);
  return std::make_unique<FakeTranscriber>(settings, std::move(formats));
}

AssetStatus FakeEngine::assetStatus(const Modules&) {
  log("assetStatus");
  if (installedByDownload_) return AssetStatus::installed;
  const std::string name = script_.value("assetStatus", "installed");
  if (name == "unsupported") return AssetStatus::unsupported;
  if (name == "supported") return AssetStatus::supported;
  if (name == "downloading") return AssetStatus::downloading;
  return AssetStatus::installed;
}

std::vector<Locale> FakeEngine::reservedLocales() {
  return locales(script_.value("reserved", nlohmann::json::array()));
}

int FakeEngine::maximumReservedLocales() { return script_.value("maxReserved", 0); }

Expected<std::unique_ptr<InstallationRequest>> FakeEngine::assetInstallationRequest(const Modules&) {
  log("assetInstallationRequest");
  if (auto error = text(script_, "installRequestError")) return EngineError{*error};
  if (!script_.value("installRequest", true)) return std::unique_ptr<InstallationRequest>();
  return std::unique_ptr<InstallationRequest>(new FakeInstallation(*this));
}

std::optional<AudioFormat> FakeEngine::bestAvailableAudioFormat(const Modules&) {
  if (!script_.contains("best")) return AudioFormat{16000.0, 1};
  return format(script_["best"]);
}

std::unique_ptr<Analyzer> FakeEngine::makeAnalyzer(const Modules& modules,
                                                   const std::optional<AnalyzerOptions>& options) {
  log(std::string("makeAnalyzer ") + (options ? retentionName(options->modelRetention) : "default"));
  return std::make_unique<FakeAnalyzer>(*this, modules);
}

Expected<std::unique_ptr<AudioFile>> FakeEngine::openAudioFile(const std::string& path) {
  log("openAudioFile " + path);
  const auto files = script_.value("files", nlohmann::json::object());
  if (!files.contains(path)) return EngineError{"no such file: " + path};
  const auto& spec = files[path];
  if (auto error = text(spec, "openError")) return EngineError{*error};
  return std::unique_ptr<AudioFile>(new FakeAudioFile(path, spec));
}

}  // namespace tolvo::stt::fake
