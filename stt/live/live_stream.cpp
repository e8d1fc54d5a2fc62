#include "stt/live/live_stream.h"

#include "stt/frame/config.h"
#include "stt/frame/status.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvo::stt {

namespace {

// Output buffers larger than this many frames (32 MB of samples) are
// refused as "cannot be created": a chunk is a tenth of a second, so only a
// rate ratio that no converter would be asked for gets there.
constexpr double kMaxOutputFrames = 16e6;

// Reads until `wanted` bytes have arrived or the input has ended (or
// failed, which ends the input the same way).
std::vector<char> readChunk(int fd, size_t wanted) {
  std::vector<char> bytes(wanted);
  size_t have = 0;
  while (have < wanted) {
    const ssize_t n = ::read(fd, bytes.data() + have, wanted - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

// Everything the reader thread touches, owned by it.
struct Reader {
  int fd = 0;
  size_t chunk = 0;
  AudioFormat from;
  AudioFormat to;
  std::unique_ptr<AudioConverter> converter;
  std::shared_ptr<InputSequence> input;
  std::shared_ptr<StreamOutput> output;

  void run() {
    readAll();
    // Whatever stopped the reading, the analyzer sees the end of input.
    input->finish();
  }

  void readAll() {
    if (chunk == 0) return;
    for (;;) {
      const std::vector<char> bytes = readChunk(fd, chunk);
      if (bytes.empty()) return;
      // An odd last byte is half a sample: ignored.
      const size_t frames = bytes.size() / 2;
      if (frames == 0) continue;
      std::vector<int16_t> samples(frames);
      std::memcpy(samples.data(), bytes.data(), frames * 2);
      const auto capacity = outputCapacity(to.sampleRate, frames, from.sampleRate);
      if (!capacity) return;
      auto converted = converter->convert(samples.data(), frames, *capacity);
      if (!converted) {
        output->notice("convert error: " + converted.error().text);
        return;
      }
      if (converted.value().empty()) continue;
      input->push(AudioBuffer{to, std::move(converted.value())});
    }
  }
};

StreamEvent eventOf(const TranscriptionResult& result) {
  return StreamEvent{result.isFinal ? "final" : "partial", result.text.plain(), result.range.start,
                     result.range.end()};
}

void writeResults(const std::shared_ptr<Transcriber>& transcriber,
                  const std::shared_ptr<StreamOutput>& output) {
  ResultChannel& results = transcriber->results();
  while (auto result = results.next()) output->emit(eventOf(*result));
  if (Status error = results.error()) output->emit(StreamEvent{"error", error->text, {}, {}});
}

class OutStreamOutput : public StreamOutput {
 public:
  void emit(const StreamEvent& event) override { Out::emit(event); }
  void notice(std::string_view text) override { Out::err(text); }
};

}  // namespace

size_t chunkBytes(double sampleRate) {
  if (!inputFormat(sampleRate)) return 0;
  return 2 * static_cast<size_t>(std::trunc(sampleRate / kChunksPerSecond));
}

std::optional<size_t> outputCapacity(double analyzerRate, size_t frames, double inputRate) {
  const double exact = std::trunc(analyzerRate * static_cast<double>(frames) / inputRate);
  if (!std::isfinite(exact) || exact < 0 || exact > kMaxOutputFrames) return std::nullopt;
  return static_cast<size_t>(exact) + kOutputSlackFrames;
}

std::optional<AudioFormat> inputFormat(double sampleRate) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate > kMaxInputSampleRate)
    return std::nullopt;
  return AudioFormat{sampleRate, 1};
}

std::shared_ptr<StreamOutput> standardStreamOutput() { return std::make_shared<OutStreamOutput>(); }

std::optional<StreamFailure> runLiveStream(const LiveStreamSetup& setup) {
  const Modules modules{setup.transcriber.get()};
  const auto analyzerFormat = setup.engine.bestAvailableAudioFormat(modules);
  if (!analyzerFormat) return StreamFailure{5, "no compatible audio format (assets missing?)"};

  const auto from = inputFormat(setup.sampleRate);
  std::unique_ptr<AudioConverter> converter;
  if (from && setup.makeConverter) converter = setup.makeConverter(*from, *analyzerFormat);
  if (!converter) return StreamFailure{7, "cannot create converter"};

  setup.output->notice("analyzer format: " + describeFormat(*analyzerFormat));

  auto input = std::make_shared<InputSequence>();
  const auto analyzer = setup.engine.makeAnalyzer(modules, std::nullopt);

  std::thread results(writeResults, setup.transcriber, setup.output);

  auto reader = std::make_shared<Reader>();
  reader->fd = setup.inputFd;
  reader->chunk = chunkBytes(setup.sampleRate);
  reader->from = *from;
  reader->to = *analyzerFormat;
  reader->converter = std::move(converter);
  reader->input = input;
  reader->output = setup.output;
  std::thread feeding([reader] { reader->run(); });

  std::optional<StreamFailure> failure;
  if (Status error = analyzer->analyzeSequence(*input))
    failure = StreamFailure{7, "stream failed: " + error->text};
  else if (Status finalError = analyzer->finalizeAndFinishThroughEndOfInput())
    failure = StreamFailure{7, "stream failed: " + finalError->text};
  if (failure) {
    // The process ends with the failure; the threads may still be blocked
    // on standard input or on the results.
    feeding.detach();
    results.detach();
    return failure;
  }
  feeding.join();
  results.join();
  setup.output->emit(StreamEvent{"done", "", std::nullopt, std::nullopt});
  return std::nullopt;
}

}  // namespace tolvo::stt
