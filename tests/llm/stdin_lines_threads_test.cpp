// The line reader thread: framing, UTF-8 repair, order, end of input.

#include "llm/stdin_lines.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tolvo::llm {
namespace {

std::vector<std::string> readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const auto stream = linesOf(fds[0], "lines-test");
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  std::vector<std::string> lines;
  while (auto line = stream->next()) lines.push_back(*line);
  close(fds[0]);
  return lines;
}

TEST(LinesOf, FramesLinesAsTheyCame) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n\r\n", {"a", "b", ""}},
      {"  keep  spaces \n\nlast without newline", {"  keep  spaces ", "", "last without newline"}},
      {"bad \xFF\xFE byte\ncut \xE2\x82\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "cut \xEF\xBF\xBD"}},
      {"mid\rline\n", {"mid\rline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(readAll(c.input), c.lines);
  }
}

TEST(LinesOf, DeliversLinesWhileTheWriterIsStillOpenAndKeepsOrderUnderLoad) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const auto stream = linesOf(fds[0], "lines-test");
  ASSERT_EQ(write(fds[1], "first\n", 6), 6);
  EXPECT_EQ(stream->next(), "first");  // arrives before the end of input
  std::string many;
  for (int i = 0; i < 20000; ++i) many += std::to_string(i) + "\n";
  ASSERT_EQ(write(fds[1], many.data(), many.size()), static_cast<ssize_t>(many.size()));
  close(fds[1]);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(stream->next(), std::to_string(i));
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(stream->next(), std::nullopt);
  close(fds[0]);
}

bool threadNamed(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    if (std::getline(comm, text) && text == name) found = true;
  }
  closedir(tasks);
  return found;
}

TEST(StdinLines, ReadsOnAThreadNamedStdin) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  const auto stream = stdinLines();
  ASSERT_EQ(write(fds[1], "x\n", 2), 2);
  EXPECT_EQ(stream->next(), "x");
  EXPECT_TRUE(threadNamed("stdin"));
  close(fds[1]);
  EXPECT_EQ(stream->next(), std::nullopt);
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(fds[0]);
}

}  // namespace
}  // namespace tolvo::llm
