#pragma once
// A scripted speech engine for tests. The script is a JSON object; every
// key is optional:
//
//   "available": true              engine can run here
//   "supported": ["en-US"]         supported locales, in order
//   "installed": [...]             installed locales (default: supported)
//   "equivalent": {"en-GB":"en-US"} extra matches, by BCP-47 form
//   "assetStatus": "installed"     installed|supported|downloading|unsupported
//   "installRequest": true         an installation request is handed out
//   "installRequestError": "..."   asking for the request fails
//   "progress": [0.1, 0.5, 1.0]    fractions set during the download
//   "downloadError": "..."         the download fails (after the progress)
//   "reserved": [], "maxReserved": 0
//   "formats": [[16000, 1]]        compatible formats [rate, channels]
//   "best": [16000, 1] or null     best available format
//   "prepareError": "..."          prepareToAnalyze fails
//   "files": { path: {             audio files by path as given
//       "frames": 48000, "sampleRate": 16000, "openError": "...",
//       "delaySeconds": 0,         analysis takes this long
//       "results": [ {"final": true, "runs": [ {"text": "hi", "start": 0,
//                     "duration": 0.5, "confidence": 0.9} ]} ],
//       "lastSampleTime": 3.0 or null (default frames / sampleRate),
//       "analyzeError": "...", "finalizeError": "...", "resultsError": "..."}}
//   "log": "/path"                 every engine call appends a line there
//
// A path missing from "files" fails to open with "no such file: PATH".

#include "stt/frame/speech_engine.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace tolvo::stt::fake {

class FakeEngine : public SpeechEngine {
 public:
  explicit FakeEngine(nlohmann::json script);

  bool isAvailable() override;
  std::optional<Locale> supportedLocale(const Locale& equivalentTo) override;
  std::vector<Locale> supportedLocales() override;
  std::vector<Locale> installedLocales() override;
  std::unique_ptr<Transcriber> makeTranscriber(const TranscriberSettings& settings) override;
  AssetStatus assetStatus(const Modules& modules) override;
  std::vector<Locale> reservedLocales() override;
  int maximumReservedLocales() override;
  Expected<std::unique_ptr<InstallationRequest>> assetInstallationRequest(
      const Modules& modules) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const Modules& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules,
                                         const std::optional<AnalyzerOptions>& options) override;
  Expected<std::unique_ptr<AudioFile>> openAudioFile(const std::string& path) override;

  const nlohmann::json& script() const { return script_; }
  // Appends `line` to the script's log file, if any. Any thread.
  void log(const std::string& line);
  void markInstalled();

 private:
  nlohmann::json script_;
  std::mutex logMutex_;
  bool installedByDownload_ = false;
};

// Stream analysis of the fake engine, scripted by the live-stream tests
// (fake_live_stream.cpp).
Status fakeAnalyzeSequence(FakeEngine& engine, Transcriber& module, InputSequence& input);
Status fakeFinalizeSequence(FakeEngine& engine, Transcriber& module);

}  // namespace tolvo::stt::fake
