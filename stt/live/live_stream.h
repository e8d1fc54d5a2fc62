#pragma once
// The live stream of stdin mode, from the transcriber's set-up on: raw
// 16-bit mono samples read from a file descriptor in 100 ms chunks,
// converted to the analyzer's format and pushed into an unbounded input
// sequence by a reader thread, while a results thread writes every result
// of the transcriber as a "partial" or "final" event; at the end of input
// the analysis is finalised, the results drained, and "done" written.
//
// Failures that end the run come back as a StreamFailure (code, message)
// for the caller to pass to Out::fail; a failed result sequence, a
// conversion error or a buffer that cannot be made only end the input or
// the results early, and the run still ends with "done".

#include "stt/frame/speech_engine.h"
#include "stt/frame/output.h"
#include "stt/live/audio_converter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::stt {

// Input is handed over in chunks of a tenth of a second.
inline constexpr double kChunksPerSecond = 10.0;
// Room over the exact rate-converted length of a chunk, in frames.
inline constexpr size_t kOutputSlackFrames = 32;
// Rates above this cannot be streamed: a chunk would no longer fit in
// memory, and the arithmetic below would leave the range of size_t.
inline constexpr double kMaxInputSampleRate = 1e8;

// 2 × trunc(sampleRate ÷ 10) bytes: 3200 at 16000 Hz; 0 below 10 Hz and
// for rates the stream cannot take.
size_t chunkBytes(double sampleRate);

// trunc(analyzerRate × frames ÷ inputRate) + 32 frames, or none when that
// is not a sensible buffer size (non-finite or huge).
std::optional<size_t> outputCapacity(double analyzerRate, size_t frames, double inputRate);

// 16-bit mono at `sampleRate`, or none for a rate that is not finite, not
// positive, or above kMaxInputSampleRate.
std::optional<AudioFormat> inputFormat(double sampleRate);

// Where the stream's lines go: Out in the program, a recorder in tests.
// Called from the results thread, the reader thread and the caller's.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void emit(const StreamEvent& event) = 0;
  virtual void notice(std::string_view text) = 0;
};

// Writes through Out::emit and Out::err.
std::shared_ptr<StreamOutput> standardStreamOutput();

struct StreamFailure {
  int32_t code = 0;
  std::string message;
};

struct LiveStreamSetup {
  SpeechEngine& engine;
  // Made from the progressive preset, its model ensured.
  std::shared_ptr<Transcriber> transcriber;
  double sampleRate = 16000.0;
  int inputFd = 0;
  ConverterFactory makeConverter;  // empty: no converter can be made
  std::shared_ptr<StreamOutput> output;
};

// Runs the stream to its end. Returns none after the "done" event was
// written, or the failure that ends the run (threads still running then are
// left to the process exit; they own everything they touch).
std::optional<StreamFailure> runLiveStream(const LiveStreamSetup& setup);

}  // namespace tolvo::stt
