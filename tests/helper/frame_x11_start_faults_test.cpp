// Faults while the commands connect to the X server: a link that drops each
// connection part way through its opening requests, and a server that
// resets itself again and again while other clients come and go. Every
// start ends with a JSON line: the command's answer, or its failure line
// with status 1; never a silent end or a death by signal.

// GoogleTest before Xlib, whose macros (None, Bool, Status) it would trip on.
#include <gtest/gtest.h>

#include "tests/helper/tools/x11_faults.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kHang = seconds(30);

// The failure texts a start fault may give.
const std::set<std::string> kStartFailures = {
    "Accessibility permission is off", "No event source",
    "Lost the connection to the X display", "Could not create the keyboard event tap"};

struct Command {
  std::vector<std::string> args;
  std::string input;
  // Whether a line is the command's answer.
  bool (*answers)(const json&);
};

bool isOk(const json& j) { return j.value("ok", false); }
// The key stream's lines: the keys that other commands post while it runs
// are reported too.
bool isStreamLine(const json& j) {
  static const std::set<std::string> kinds = {"ready", "pong", "down", "up"};
  return kinds.count(j.value("type", "")) != 0;
}
bool isTrustAnswer(const json& j) { return j.contains("trusted") && j["trusted"].is_boolean(); }

const std::vector<Command> kCommands = {
    {{"paste"}, "", isOk},
    {{"key", "enter"}, "", isOk},
    {{"press", "0", "1"}, "", isOk},
    {{"type", "x"}, "", isOk},
    {{"keys"}, "ping\nquit\n", isStreamLine},
    {{"trusted"}, "", isTrustAnswer},
};

// What is wrong with one run's result, or "".
std::string fault(const Command& c, const RunResult& r) {
  if (r.timedOut) return "hung";
  std::istringstream lines(r.out);
  std::vector<json> parsed;
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return "not a JSON line: " + line;
    parsed.push_back(j);
  }
  if (parsed.empty()) return "no line, status " + std::to_string(r.status);
  const json& last = parsed.back();
  if (r.status == 1 && last.contains("error") &&
      kStartFailures.count(last["error"].get<std::string>()) &&
      std::all_of(parsed.begin(), parsed.end() - 1, c.answers)) {
    return "";
  }
  if (r.status == 0 && std::all_of(parsed.begin(), parsed.end(), c.answers)) return "";
  return "status " + std::to_string(r.status) + ": " + r.out;
}

// Keeps fds 3 and 4 taken while Xvfb starts (its -displayfd pipe must not
// land on them).
std::unique_ptr<Xvfb> startXvfb(bool resetWhenIdle) {
  const int held[2] = {::open("/dev/null", O_RDONLY), ::open("/dev/null", O_RDONLY)};
  auto x = std::make_unique<Xvfb>(std::vector<std::string>{}, resetWhenIdle);
  for (const int fd : held) ::close(fd);
  return x;
}

// Each command through a link that drops every connection after the given
// number of bytes from the client: inside the connection's set-up, inside
// the opening requests of Xlib, inside the trust check, and later.
TEST(FrameX11StartFaults, AConnectionLostWhileOpeningGivesAJsonLine) {
  const auto x = startXvfb(false);
  for (const size_t cut : {0, 1, 12, 20, 40, 60, 80, 100, 120, 140, 160, 200, 260, 400, 1000}) {
    X11Relay relay(x->display(), X11Relay::Mode::cut, cut);
    std::vector<std::future<RunResult>> runs;
    for (const auto& c : kCommands) {
      std::vector<std::string> argv = {binary("tolvo-helper")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      runs.push_back(std::async(std::launch::async, [argv, input = c.input, &relay] {
        return run(argv, input, {{"DISPLAY", relay.display()}}, kHang);
      }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const RunResult r = runs[i].get();
      EXPECT_EQ(fault(kCommands[i], r), "")
          << kCommands[i].args[0] << " cut after " << cut << " bytes; stderr: " << r.err;
    }
  }
}

// One command at a time, so that its start often meets the moment when the
// last client has left.
TEST(FrameX11StartFaults, EveryStartSucceedsOnAServerThatKeepsResetting) {
  const auto x = startXvfb(true);
  ComingAndGoing others(x->display());
  constexpr int kStarts = 150;
  for (const auto& c : {kCommands[2], kCommands[3], kCommands[4]}) {
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> faults;
    for (int i = 0; i < kStarts; ++i) {
      const RunResult r = run(argv, c.input, {{"DISPLAY", x->display()}}, kHang);
      if (r.status != 0 || !fault(c, r).empty()) {
        faults.push_back("start " + std::to_string(i) + ", status " + std::to_string(r.status) +
                         ": " + r.out + r.err);
      }
    }
    EXPECT_TRUE(faults.empty()) << c.args[0] << ": " << faults.size()
                                << " failed starts, the first: " << faults.front();
  }
}

}  // namespace
}  // namespace tolvo::test
