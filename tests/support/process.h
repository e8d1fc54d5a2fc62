#pragma once
// Running the built programs from tests: one-shot runs with captured output
// and exit status, and long-running children driven line by line.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test {

// Path of a built program, e.g. binary("tolvo-helper").
std::string binary(const std::string& name);
// Path inside the source tree, e.g. sourcePath("tests/data/x.wav").
std::string sourcePath(const std::string& relative);

// Environment changes for a child: a value sets the variable, std::nullopt
// removes it. Everything else is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  std::string out;
  std::string err;
  // The exit status, or 128 + signal number when the child was killed.
  int status = -1;
  bool timedOut = false;
};

// Runs argv[0] (a path) with the given standard input, waits for it (killing
// it after `timeout`) and returns what it wrote.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const EnvChanges& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The status of an inChild() child whose body threw.
constexpr int kChildThrew = 125;

// Runs `body` in a forked child of this test process with pipes on its
// three standard streams (`input` on standard input), then exits the child
// with status 0 when `body` returns (standard output flushed first). For
// code that writes through the programs' output modules or ends the process
// itself. The child is killed after `timeout`.
RunResult inChild(const std::function<void()>& body, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child process with pipes on its three standard streams.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes);
  void closeStdin();
  // The next line of standard output without its line feed, or std::nullopt
  // when none arrives within `timeout` or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything written to standard error so far (non-blocking).
  std::string errSoFar();
  // Waits for the exit status (128 + signal when killed); std::nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool outEof_ = false;
  std::optional<int> status_;
  void pumpErr();
};

// Builds a environment-changes map with the current process's variables
// removed except for PATH and HOME (for tests that must not see e.g. DISPLAY).
EnvChanges withoutVariables(const std::vector<std::string>& names);

}  // namespace tolvo::test
