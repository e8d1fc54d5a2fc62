// The live stream on the scripted fake engine, in process: chunking and
// buffer arithmetic, the order of events, and every way the run can end.
// The reader and results threads are real, so this also runs under the
// thread sanitizer.

#include "stt/live/live_stream.h"
#include "tests/stt/fakes/fake_engine.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvo::stt {
namespace {

using nlohmann::json;

TEST(LiveArithmetic, ChunkBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, size_t>> table = {
      {16000.0, 3200}, {8000.0, 1600}, {44100.0, 8820}, {16000.7, 3200}, {10.0, 2},
      {19.99, 2},      {9.99, 0},      {0.5, 0},        {0.0, 0},        {-16000.0, 0},
      {nan, 0},        {inf, 0},       {1e300, 0},      {kMaxInputSampleRate, 20000000},
  };
  for (const auto& [rate, bytes] : table) EXPECT_EQ(chunkBytes(rate), bytes) << rate;
}

TEST(LiveArithmetic, OutputCapacity) {
  struct Case {
    double analyzerRate;
    size_t frames;
    double inputRate;
    std::optional<size_t> capacity;
  };
  const std::vector<Case> table = {
      {16000, 1600, 16000, 1632},  // same rate
      {8000, 1600, 16000, 832},    // half rate
      {16000, 500, 16000, 532},    // the last, short chunk
      {16000, 800, 8000, 1632},    // upsampling
      {16000, 4410, 44100, 1632},
      {16000, 1, 10, 1632},        // the slowest rate that still reads
      {16000, 3, 7, 6889},         // truncated toward zero: 6857.14...
      {std::numeric_limits<double>::quiet_NaN(), 1600, 16000, std::nullopt},
      {1e300, 1600, 16000, std::nullopt},
  };
  for (const auto& c : table)
    EXPECT_EQ(outputCapacity(c.analyzerRate, c.frames, c.inputRate), c.capacity)
        << c.analyzerRate << " " << c.frames << " " << c.inputRate;
}

// Records what it was asked to convert; gives (capacity - 32) frames of
// silence, the exact rate-converted length, so buffers show the arithmetic.
// Fails on the chunk numbered failAt (1-based), if set.
struct ConverterLog {
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> calls;  // frames, capacity
  std::optional<AudioFormat> from, to;
};

class RecordingConverter : public AudioConverter {
 public:
  RecordingConverter(std::shared_ptr<ConverterLog> log, int failAt) : log_(log), failAt_(failAt) {}
  Expected<std::vector<int16_t>> convert(const int16_t*, size_t frames, size_t capacity) override {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->calls.emplace_back(frames, capacity);
      n = log_->calls.size();
    }
    if (failAt_ > 0 && n == static_cast<size_t>(failAt_)) return EngineError{"boom (code -50)"};
    return std::vector<int16_t>(capacity - kOutputSlackFrames, 0);
  }

 private:
  std::shared_ptr<ConverterLog> log_;
  int failAt_;
};

class Recorder : public StreamOutput {
 public:
  void emit(const StreamEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Out::line(event).value_or("(unencodable)\n"));
  }
  void notice(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.emplace_back(text);
  }
  std::string lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }
  std::vector<std::string> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> notices_;
};

struct Outcome {
  std::optional<StreamFailure> failure;
  std::string lines;
  std::vector<std::string> notices;
  std::vector<std::string> bufferLog;  // "buffer ..." lines of the engine log
  std::vector<std::pair<size_t, size_t>> conversions;
};

struct StreamRun {
  json script = json::object();
  std::string input;
  double sampleRate = 16000.0;
  int failConversionAt = 0;
  bool noConverter = false;
  bool noFactory = false;
};

Outcome stream(StreamRun run) {
  test::TempDir dir;
  const std::string logPath = dir.path() + "/engine.log";
  run.script["log"] = logPath;
  fake::FakeEngine engine(run.script);
  std::shared_ptr<Transcriber> transcriber = engine.makeTranscriber(
      presetSettings(Preset::progressiveTranscription, Locale("en-US")));

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Everything is written before the run, so it must fit in the pipe.
  std::thread writer([fd = fds[1], input = run.input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });

  auto converterLog = std::make_shared<ConverterLog>();
  ConverterFactory factory = [&](const AudioFormat& from, const AudioFormat& to) {
    converterLog->from = from;
    converterLog->to = to;
    if (run.noConverter) return std::unique_ptr<AudioConverter>();
    return std::unique_ptr<AudioConverter>(
        new RecordingConverter(converterLog, run.failConversionAt));
  };
  auto recorder = std::make_shared<Recorder>();
  const LiveStreamSetup setup{engine, transcriber, run.sampleRate, fds[0],
                              run.noFactory ? ConverterFactory() : factory, recorder};

  Outcome outcome;
  outcome.failure = runLiveStream(setup);
  writer.join();
  ::close(fds[0]);
  outcome.lines = recorder->lines();
  outcome.notices = recorder->notices();
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);)
    if (line.rfind("buffer ", 0) == 0) outcome.bufferLog.push_back(line);
  std::lock_guard<std::mutex> lock(converterLog->mutex);
  outcome.conversions = converterLog->calls;
  return outcome;
}

const std::string kDone = "{\"text\":\"\",\"type\":\"done\"}\n";

TEST(LiveStream, EmptyInputEndsWithDoneOnly) {
  const Outcome out = stream(StreamRun{});
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(out.lines, kDone);
  EXPECT_EQ(out.notices, std::vector<std::string>{"analyzer format: 16000.0Hz/1ch"});
  EXPECT_TRUE(out.bufferLog.empty());
}

TEST(LiveStream, ChunksOfAHundredMillisecondsAndAnOddLastByte) {
  // Two full chunks at 16000 Hz and a last one of 1001 bytes: 500 samples.
  StreamRun run;
  run.input = std::string(3200 * 2 + 1001, '\x01');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  const std::vector<std::pair<size_t, size_t>> calls = {{1600, 1632}, {1600, 1632}, {500, 532}};
  EXPECT_EQ(out.conversions, calls);
  const std::vector<std::string> buffers = {"buffer 1600 16000 1", "buffer 1600 16000 1",
                                            "buffer 500 16000 1"};
  EXPECT_EQ(out.bufferLog, buffers);
  EXPECT_EQ(out.lines, kDone);
}

TEST(LiveStream, ConvertsTowardTheAnalyzerFormat) {
  // 44.1 kHz input in 4410-sample chunks; the analyzer asks for 8 kHz.
  StreamRun run;
  run.script["best"] = {8000, 1};
  run.sampleRate = 44100;
  run.input = std::string(8820 + 882, '\0');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  const std::vector<std::pair<size_t, size_t>> calls = {{4410, 800 + 32}, {441, 80 + 32}};
  EXPECT_EQ(out.conversions, calls);
  const std::vector<std::string> buffers = {"buffer 800 8000 1", "buffer 80 8000 1"};
  EXPECT_EQ(out.bufferLog, buffers);
  EXPECT_EQ(out.notices, std::vector<std::string>{"analyzer format: 8000.0Hz/1ch"});
}

TEST(LiveStream, RateBelowTenReadsNothing) {
  StreamRun run;
  run.sampleRate = 5;
  run.input = std::string(6400, '\x02');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(out.conversions.empty());
  EXPECT_TRUE(out.bufferLog.empty());
  EXPECT_EQ(out.lines, kDone);
}

TEST(LiveStream, EveryResultInOrderThenPendingAsFinalThenDone) {
  StreamRun run;
  run.script["stream"] = {
      {"results",
       {{{"text", "he"}, {"start", 0.25}, {"duration", 0.25}, {"afterFrames", 1600}},
        {{"text", "he was"}, {"start", 0.25}, {"duration", 0.5}, {"afterFrames", 3200}},
        {{"text", "he was"}, {"start", 0.25}, {"duration", 0.5}, {"afterFrames", 3200}},
        {{"text", "he was not"}, {"start", 0.25}, {"duration", 1.0}, {"final", true}}}},
      {"pending", {{{"text", " and then"}, {"start", 2}, {"duration", 0.5}}}}};
  run.input = std::string(3200 * 3, '\0');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(out.lines,
            "{\"end\":0.5,\"start\":0.25,\"text\":\"he\",\"type\":\"partial\"}\n"
            "{\"end\":0.75,\"start\":0.25,\"text\":\"he was\",\"type\":\"partial\"}\n"
            "{\"end\":0.75,\"start\":0.25,\"text\":\"he was\",\"type\":\"partial\"}\n"
            "{\"end\":1.25,\"start\":0.25,\"text\":\"he was not\",\"type\":\"final\"}\n"
            "{\"end\":2.5,\"start\":2,\"text\":\" and then\",\"type\":\"final\"}\n" +
                kDone);
}

TEST(LiveStream, FailedResultSequenceIsAnEventAndTheRunStillEnds) {
  StreamRun run;
  run.script["stream"] = {
      {"results", {{{"text", "hi"}, {"start", 0}, {"duration", 0.5}}}},
      {"resultsError", "Error Domain=Fake Code=7 \"lost\""}};
  run.input = std::string(3200, '\0');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(out.lines,
            "{\"end\":0.5,\"start\":0,\"text\":\"hi\",\"type\":\"partial\"}\n"
            "{\"text\":\"Error Domain=Fake Code=7 \\\"lost\\\"\",\"type\":\"error\"}\n" +
                kDone);
}

TEST(LiveStream, ConversionErrorEndsTheInputButNotTheRun) {
  StreamRun run;
  run.failConversionAt = 2;
  run.script["stream"] = {{"pending", {{{"text", "so far"}, {"start", 0}, {"duration", 0.1}}}}};
  run.input = std::string(3200 * 4, '\0');
  const Outcome out = stream(run);
  EXPECT_FALSE(out.failure);
  EXPECT_EQ(out.conversions.size(), 2u);  // nothing read after the error
  EXPECT_EQ(out.bufferLog, std::vector<std::string>{"buffer 1600 16000 1"});
  const std::vector<std::string> notices = {"analyzer format: 16000.0Hz/1ch",
                                            "convert error: boom (code -50)"};
  EXPECT_EQ(out.notices, notices);
  EXPECT_EQ(out.lines,
            "{\"end\":0.1,\"start\":0,\"text\":\"so far\",\"type\":\"final\"}\n" + kDone);
}

TEST(LiveStream, FailuresThatEndTheRun) {
  struct Case {
    std::string name;
    StreamRun run;
    int32_t code;
    std::string message;
    bool analyzerFormatNotice;
  };
  StreamRun noFormat;
  noFormat.script["best"] = nullptr;
  StreamRun noConverter;
  noConverter.noConverter = true;
  StreamRun noFactory;
  noFactory.noFactory = true;
  StreamRun hugeRate;
  hugeRate.sampleRate = 1e12;
  StreamRun analyzeFails;
  analyzeFails.script["stream"] = {{"analyzeError", "decoder gone"}};
  analyzeFails.input = std::string(3200, '\0');
  StreamRun finalizeFails;
  finalizeFails.script["stream"] = {{"finalizeError", "cannot finish"}};
  const std::vector<Case> table = {
      {"no format", noFormat, 5, "no compatible audio format (assets missing?)", false},
      {"no converter", noConverter, 7, "cannot create converter", false},
      {"platform without converters", noFactory, 7, "cannot create converter", false},
      {"rate beyond any chunk", hugeRate, 7, "cannot create converter", false},
      {"analysis throws", analyzeFails, 7, "stream failed: decoder gone", true},
      {"finalisation throws", finalizeFails, 7, "stream failed: cannot finish", true},
  };
  for (const auto& c : table) {
    const Outcome out = stream(c.run);
    ASSERT_TRUE(out.failure) << c.name;
    EXPECT_EQ(out.failure->code, c.code) << c.name;
    EXPECT_EQ(out.failure->message, c.message) << c.name;
    EXPECT_EQ(out.lines.find("done"), std::string::npos) << c.name;
    EXPECT_EQ(out.notices.size(), c.analyzerFormatNotice ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace tolvo::stt
