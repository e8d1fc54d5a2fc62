// Stream analysis of the fake engine, scripted by the "stream" object of
// the engine's script (every key optional):
//
//   "stream": {
//     "results": [ {"final": false, "text": "hel", "start": 0.1,
//                   "duration": 0.3, "afterFrames": 1600} ],
//                              pushed as soon as the analysis has taken at
//                              least afterFrames frames (default 0); those
//                              never reached are pushed at the end of input
//     "pending": [ {"text": "hello", "start": 0.1, "duration": 0.5} ],
//                              delivered as final by the finalisation
//     "resultsError": "...",   the result sequence then fails (at the end
//                              of input, after "results")
//     "analyzeError": "...",   analyzeSequence fails after taking the input
//     "finalizeError": "..."   the finalisation fails
//   }
//
// Every buffer taken is logged as "buffer FRAMES RATE CHANNELS".

#include "tests/stt/fakes/fake_engine.h"

#include <string>

namespace tolvo::stt::fake {

namespace {

const nlohmann::json& streamScript(FakeEngine& engine) {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& script = engine.script();
  if (script.contains("stream") && script["stream"].is_object()) return script["stream"];
  return empty;
}

TranscriptionResult resultOf(const nlohmann::json& spec, bool forceFinal) {
  TranscriptionResult result;
  result.isFinal = forceFinal || spec.value("final", false);
  result.range = TimeRange{spec.value("start", 0.0), spec.value("duration", 0.0)};
  Run run{spec.value("text", ""), result.range, std::nullopt};
  result.text.runs.push_back(std::move(run));
  return result;
}

}  // namespace

Status fakeAnalyzeSequence(FakeEngine& engine, Transcriber& module, InputSequence& input) {
  const nlohmann::json& stream = streamScript(engine);
  const nlohmann::json results = stream.value("results", nlohmann::json::array());
  size_t next = 0;
  double frames = 0;
  auto pushReached = [&] {
    while (next < results.size() && results[next].value("afterFrames", 0.0) <= frames)
      module.results().push(resultOf(results[next++], false));
  };
  pushReached();
  while (auto buffer = input.next()) {
    const size_t channels = buffer->format.channelCount > 0 ? buffer->format.channelCount : 1;
    const size_t count = buffer->samples.size() / channels;
    engine.log("buffer " + std::to_string(count) + " " +
               std::to_string(static_cast<long long>(buffer->format.sampleRate)) + " " +
               std::to_string(buffer->format.channelCount));
    frames += static_cast<double>(count);
    pushReached();
  }
  while (next < results.size()) module.results().push(resultOf(results[next++], false));
  if (stream.contains("resultsError"))
    module.results().finish(EngineError{stream["resultsError"].get<std::string>()});
  if (stream.contains("analyzeError")) return EngineError{stream["analyzeError"].get<std::string>()};
  return std::nullopt;
}

Status fakeFinalizeSequence(FakeEngine& engine, Transcriber& module) {
  const nlohmann::json& stream = streamScript(engine);
  if (stream.contains("finalizeError")) return EngineError{stream["finalizeError"].get<std::string>()};
  for (const auto& spec : stream.value("pending", nlohmann::json::array()))
    module.results().push(resultOf(spec, true));
  module.results().finish();
  return std::nullopt;
}

}  // namespace tolvo::stt::fake
