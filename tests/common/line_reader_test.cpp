// The line reader: lines as they come, a last line without a line feed,
// and bounded lines: a longer line cut to its start, the rest dropped.

#include "common/line_reader.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvo {
namespace {

struct Read {
  std::vector<std::string> lines;
  int overlong = 0;
};

// Feeds `input` through a pipe (written by another thread, so a line can
// span many reads) and reads it with lines bounded to `cap` bytes; a cut
// line counts as overlong.
Read readThroughPipe(const std::string& input, size_t cap) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Read r;
  LineReader reader(fds[0]);
  while (const auto line = reader.nextBounded(cap)) {
    if (line->cut) {
      ++r.overlong;
    } else {
      r.lines.push_back(line->text);
    }
  }
  writer.join();
  ::close(fds[0]);
  return r;
}

TEST(LineReader, SkipsLinesLongerThanTheCapWholeAndGoesOn) {
  const std::string big(200000, 'x');  // spans many reads
  const struct {
    std::string input;
    size_t cap;
    std::vector<std::string> lines;
    int overlong;
  } cases[] = {
      {"ping\nquit", 8, {"ping", "quit"}, 0},
      {"12345678\n", 8, {"12345678"}, 0},                 // exactly the cap
      {"123456789\nping\n", 8, {"ping"}, 1},              // one over, in one read
      {"ping\r\n\n", 8, {"ping\r", ""}, 0},               // CR and empty lines are lines
      {big + "\nping\n" + big + "\n", 1000, {"ping"}, 2},  // over many reads
      {"ping\n" + big, 1000, {"ping"}, 1},                 // the last line, no line feed
      {big + "\n", 1 << 20, {big}, 0},                     // under a large cap
  };
  for (const auto& c : cases) {
    const Read r = readThroughPipe(c.input, c.cap);
    EXPECT_EQ(r.lines, c.lines) << c.input.substr(0, 20) << " cap " << c.cap;
    EXPECT_EQ(r.overlong, c.overlong) << c.input.substr(0, 20) << " cap " << c.cap;
  }
}

TEST(LineReader, BoundedLinesKeepTheirStartAndDropTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "short\n" + std::string(10000, 'x') + "\n" + std::string(8, 'y') +
                            "\nlast without line feed";
  const auto writer = test::inChild([&] {
    (void)!::write(fds[1], input.data(), input.size());
  });
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::pair<std::string, bool>> lines;
  while (auto line = reader.nextBounded(8)) lines.emplace_back(line->text, line->cut);
  ::close(fds[0]);
  // The 10000-byte line is cut with its start kept; a line of exactly the
  // limit is not; a last line without its line feed is cut the same way.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"short", false}, {"xxxxxxxx", true}, {"yyyyyyyy", false}, {"last wit", true}};
  EXPECT_EQ(lines, expected);
  (void)writer;
}

}  // namespace
}  // namespace tolvo
