// The exact bytes of tolvo-stt's lines.

#include "stt/frame/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace tolvo::stt;

TEST(OutLine, ResultWithoutPathHasSevenSortedKeys) {
  const FileResult r("SpeechTranscriber", "en-US", "hi there",
                     {Segment{"hi", 0.0, 0.5, 0.9f}, Segment{" there", 0.5, 4.0, std::nullopt}},
                     4.0, 0.25);
  EXPECT_EQ(Out::line(r),
            "{\"audioSeconds\":4,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"segments\":[{\"confidence\":0.8999999761581421,\"end\":0.5,\"start\":0,"
            "\"text\":\"hi\"},{\"end\":4,\"start\":0.5,\"text\":\" there\"}],"
            "\"text\":\"hi there\",\"type\":\"result\",\"wallSeconds\":0.25}\n");
}

TEST(OutLine, PathSortsBetweenLocaleAndSegmentsAndEscapes) {
  const FileResult r("SpeechTranscriber", "en-US", "a/b \"q\"\t\u00e9", {}, 0, 1.5,
                     "/tmp/x y.wav");
  EXPECT_EQ(Out::line(r),
            "{\"audioSeconds\":0,\"engine\":\"SpeechTranscriber\",\"locale\":\"en-US\","
            "\"path\":\"\\/tmp\\/x y.wav\",\"segments\":[],"
            "\"text\":\"a\\/b \\\"q\\\"\\t\u00e9\",\"type\":\"result\",\"wallSeconds\":1.5}\n");
}

TEST(OutLine, NonFiniteNumbersDropTheWholeLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Out::line(FileResult("E", "en-US", "", {Segment{"x", nan, 1, std::nullopt}}, 1, 1)),
            std::nullopt);
  EXPECT_EQ(Out::line(FileResult("E", "en-US", "", {Segment{"x", 0, 1, inf}}, 1, 1)), std::nullopt);
  EXPECT_EQ(Out::line(FileResult("E", "en-US", "", {}, nan, 1)), std::nullopt);
  EXPECT_EQ(Out::line(StreamEvent{"partial", "x", 0.0, nan}), std::nullopt);
}

TEST(OutLine, StreamEventsLeaveAbsentTimesOut) {
  EXPECT_EQ(Out::line(StreamEvent{"done", "", std::nullopt, std::nullopt}),
            "{\"text\":\"\",\"type\":\"done\"}\n");
  EXPECT_EQ(Out::line(StreamEvent{"final", "ok\n", 1.0, 2.25}),
            "{\"end\":2.25,\"start\":1,\"text\":\"ok\\n\",\"type\":\"final\"}\n");
  EXPECT_EQ(Out::line(StreamEvent{"error", "bad", std::nullopt, std::nullopt}),
            "{\"text\":\"bad\",\"type\":\"error\"}\n");
}

TEST(OutLine, StringMapsAreSortedStrings) {
  EXPECT_EQ(Out::line(StringMap{{"type", "ready"}, {"locale", "en-US"}}),
            "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
  EXPECT_EQ(Out::line(StringMap{{"type", "error"}, {"message", "x\u0001"}, {"code", "4"}}),
            "{\"code\":\"4\",\"message\":\"x\\u0001\",\"type\":\"error\"}\n");
}

}  // namespace
