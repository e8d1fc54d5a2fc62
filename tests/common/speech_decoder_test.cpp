// The dictionary cut of the shared pocketsphinx loader, and the process
// guard's two shapes, each on small fixtures.

#include "common/process_guard.h"
#include "common/regular_file.h"
#include "common/speech_decoder.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace tolvo {
namespace {

TEST(SpeechDecoder, DictionaryCutKeepsTheEntriesOfKnownWordsWithTheirAlternatives) {
  const std::set<std::string_view> lm = {"read", "the", "a(b)"};
  const auto known = [&](std::string_view w) { return lm.count(w) != 0; };
  struct Case {
    std::string text;
    std::string kept;
  };
  const std::vector<Case> table = {
      {"read R IY D\nread(2) R EH D\nred R EH D\nthe DH AH\n",
       "read R IY D\nread(2) R EH D\nthe DH AH\n"},
      // A last line without its line feed gets one; tabs separate too.
      {"zebra Z IY B R AH\nthe\tDH IY", "the\tDH IY\n"},
      // Only a trailing "(number)" is an alternative; "a(b)" is a word.
      {"a(b) EY\nthe(x) DH AH\nthe(12) DH IY\n", "a(b) EY\nthe(12) DH IY\n"},
      {"", ""},
      {"\n\nnothing N AH TH IH NG\n", ""},
  };
  for (const auto& c : table) EXPECT_EQ(speech::dictionaryEntriesOf(c.text, known), c.kept) << c.text;
}

TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.path() + "/file";
  { std::ofstream(file) << "x"; }
  const std::vector<std::pair<std::string, std::string>> table = {
      {fifo, "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {dir.path(), "it is a directory"},
      {dir.path() + "/missing", "No such file or directory"},
      {std::string("file\0x", 6), "the path holds a zero byte"},
  };
  for (const auto& [path, error] : table) {
    const OpenedFile opened = openRegularFile(path);
    EXPECT_EQ(opened.fd, -1) << path;
    EXPECT_EQ(opened.error, error) << path;
  }
  const OpenedFile opened = openRegularFile(file);
  ASSERT_GE(opened.fd, 0) << opened.error;
  char byte = 0;
  EXPECT_EQ(::read(opened.fd, &byte, 1), 1);
  ::close(opened.fd);
}

TEST(ProcessGuard, AChildThatDiesIsReportedAndOneThatAnswersIsRead) {
  struct Case {
    std::function<void(int, int)> work;
    std::string output;
    std::string ending;
  };
  const std::vector<Case> table = {
      {[](int in, int out) {
         char buffer[16];
         const ssize_t n = ::read(in, buffer, sizeof buffer);
         (void)!::write(out, buffer, n > 0 ? static_cast<size_t>(n) : 0);
       },
       "ping", ""},
      {[](int, int out) {
         (void)!::write(out, "a", 1);
         ::raise(SIGSEGV);
       },
       "a", "it was ended by signal 11 (Segmentation fault)"},
      {[](int, int) { std::exit(1); }, "", "it exited with status 1"},
  };
  for (const auto& c : table) {
    ChildProcess child = startChild(c.work);
    ASSERT_GT(child.pid, 0) << child.error;
    (void)!::write(child.input, "ping", 4);
    ::close(child.input);
    child.input = -1;
    std::string output;
    for (std::string bytes; !(bytes = readFromChild(child, 64)).empty();) output += bytes;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(reapChild(child), c.ending);
  }
}

// A child whose answer is complete is let go: its pipes are closed at once
// and it is reaped without the caller waiting for it, so that no zombie is
// left behind.
TEST(ProcessGuard, AChildLetGoIsReapedWithoutTheCallerWaiting) {
  ChildProcess child = startChild([](int, int out) { (void)!::write(out, "answer", 6); });
  ASSERT_GT(child.pid, 0) << child.error;
  const pid_t pid = child.pid;
  std::string output;
  for (std::string bytes; !(bytes = readFromChild(child, 64)).empty();) output += bytes;
  EXPECT_EQ(output, "answer");
  releaseChild(child);
  EXPECT_EQ(child.pid, -1);
  EXPECT_EQ(child.input, -1);
  EXPECT_EQ(child.output, -1);
  // Reaped soon, by this call or its thread: the child is looked at
  // without reaping it (WNOWAIT) until no such child is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  errno = 0;
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The supervisor, in a forked test child: the program's own exit passes
// through; a crash or a library's exit() while a line is armed gives that
// line and status; a crash with nothing armed ends with the same signal.
TEST(ProcessGuard, TheSupervisorEndsAsTheChildOrWritesTheArmedLine) {
  struct Case {
    std::function<void()> work;
    std::string out;
    int status;
  };
  const std::vector<Case> table = {
      {[] { ::_exit(3); }, "", 3},
      {[] {
         armLastWords(7, "armed\n");
         ::raise(SIGSEGV);
       },
       "armed\n", 7},
      {[] {
         armLastWords(5, "armed\n");
         std::exit(1);
       },
       "armed\n", 5},
      // The program's own exit while armed (a watchdog during a load).
      {[] {
         armLastWords(5, "armed\n");
         ::_exit(8);
       },
       "", 8},
      {[] {
         armLastWords(5, "armed\n");
         disarmLastWords();
         ::raise(SIGSEGV);
       },
       "", 128 + SIGSEGV},
      // The program's own end through endProgram: the supervisor is told
      // the status and ends with it, after what the child wrote, also
      // while a line is armed and when the status is 0.
      {[] {
         (void)!::write(STDOUT_FILENO, "done\n", 5);
         endProgram(4);
       },
       "done\n", 4},
      {[] {
         armLastWords(5, "armed\n");
         (void)!::write(STDOUT_FILENO, "last\n", 5);
         endProgram(0);
       },
       "last\n", 0},
  };
  for (const auto& c : table) {
    const auto r = test::inChild([&] {
      superviseProcess();
      c.work();
    });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
}  // namespace tolvo
