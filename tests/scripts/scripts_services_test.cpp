// scripts/desktop and scripts/llm-stub, as the README tells a newcomer to
// use them: `eval "$(script)"`, try the programs with the variables it
// exported, then `script stop`, which must end every process it started.

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using tolvo::test::binary;
using tolvo::test::EnvChanges;
using tolvo::test::run;
using tolvo::test::sourcePath;

// Bounds a hang only: the services start in well under a second when idle.
constexpr auto kScriptTimeout = std::chrono::seconds(90);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// The `export NAME='VALUE'` lines of a start, as environment changes.
EnvChanges exportsOf(const std::string& out) {
  EnvChanges env;
  const std::regex line(R"(^export ([A-Z_]+)='([^']*)'$)");
  std::istringstream lines(out);
  std::string text;
  while (std::getline(lines, text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << "not an export line: " << text;
    if (m.size() == 3) env[m[1]] = m[2].str();
  }
  return env;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  std::istringstream in(readFile(file));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A process that ended is gone, or a zombie until whoever adopted it reaps it.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool allEnd(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    bool any = false;
    for (const pid_t pid : pids) any = any || running(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string value(const EnvChanges& env, const std::string& name) {
  const auto it = env.find(name);
  return it != env.end() && it->second ? *it->second : "";
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Waits for the field's log to end with `line`, a generous deadline bounding
// a hang.
bool fieldShows(const std::string& log, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(log).find(line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DesktopScript, BringsUpADesktopEveryHelperCommandWorksOnAndStopsIt) {
  const auto start = run({sourcePath("scripts/desktop"), "--field"}, "", {}, kScriptTimeout);
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_FALSE(start.timedOut) << "a service kept the script's output open";
  EnvChanges env = exportsOf(start.out);
  const std::string folder = value(env, "TOLVO_DESKTOP");
  ASSERT_FALSE(folder.empty()) << start.out;
  const auto pids = pidsIn(folder + "/pids");
  EXPECT_EQ(pids.size(), 6u) << "Xvfb, dbus-daemon, openbox, pulseaudio, the field, its writer";
  for (const char* name :
       {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PULSE_SERVER", "XDG_STATE_HOME"})
    EXPECT_FALSE(value(env, name).empty()) << name << " not exported:\n" << start.out;
  env["TOLVO_DEBUG"] = std::nullopt;

  const auto helper = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", env, std::chrono::seconds(30));
  };
  EXPECT_EQ(helper({"trusted"}).out, "{\"trusted\":true}\n");
  const auto front = nlohmann::json::parse(helper({"front"}).out);
  EXPECT_EQ(front.value("id", ""), "typing_gtk_entry.py") << front.dump();

  const auto typed = helper({"type", "hello there"});
  EXPECT_EQ(typed.out, "{\"ok\":true}\n") << typed.err;
  EXPECT_TRUE(fieldShows(folder + "/field.log", "{\"text\": \"hello there\"}"))
      << readFile(folder + "/field.log");
  const auto context = nlohmann::json::parse(helper({"context"}).out);
  EXPECT_EQ(context.value("before", ""), "hello there") << context.dump();

  const auto muted = nlohmann::json::parse(helper({"mute", "on"}).out);
  EXPECT_EQ(muted.value("ok", false), true) << muted.dump();
  EXPECT_TRUE(exists(value(env, "XDG_STATE_HOME") + "/Tolvo/mute-state.json"));
  const auto restored = nlohmann::json::parse(helper({"mute", "off"}).out);
  EXPECT_EQ(restored.value("restored", false), true) << restored.dump();

  const auto stop = run({sourcePath("scripts/desktop"), "stop", folder}, "", {}, kScriptTimeout);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out,
            "unset DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR PULSE_SERVER XDG_STATE_HOME "
            "TOLVO_DESKTOP\n");
  EXPECT_TRUE(allEnd(pids)) << "a process of the desktop still runs after stop";
  EXPECT_FALSE(exists(folder));
}

TEST(LlmStubScript, ServesTolvoLlmUntilStopped) {
  const auto start = run({sourcePath("scripts/llm-stub")}, "", {}, kScriptTimeout);
  ASSERT_EQ(start.status, 0) << start.err;
  ASSERT_FALSE(start.timedOut) << "the server kept the script's output open";
  EnvChanges env = exportsOf(start.out);
  const std::string folder = value(env, "TOLVO_LLM_STUB");
  ASSERT_FALSE(folder.empty()) << start.out;
  EXPECT_TRUE(std::regex_match(value(env, "TOLVO_LLM_URL"),
                               std::regex(R"(http://127\.0\.0\.1:[0-9]+/v1)")));
  const auto pids = pidsIn(folder + "/pid");
  ASSERT_EQ(pids.size(), 1u);

  const auto served = run({binary("tolvo-llm"), "--serve"},
                          "{\"id\":7,\"system\":\"Fix it.\",\"prompt\":\"hello how are you\"}\n", env,
                          std::chrono::seconds(60));
  EXPECT_EQ(served.out, "{\"type\":\"ready\"}\n{\"id\":7,\"text\":\"reply to: hello how are you\"}\n")
      << served.err;
  EXPECT_EQ(served.status, 0);
  EXPECT_NE(readFile(folder + "/requests.log").find("hello how are you"), std::string::npos);

  const auto stop = run({sourcePath("scripts/llm-stub"), "stop", folder}, "", {}, kScriptTimeout);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "unset TOLVO_LLM_URL TOLVO_LLM_MODEL TOLVO_LLM_STUB\n");
  EXPECT_TRUE(allEnd(pids));
  EXPECT_FALSE(exists(folder));
}

struct Misuse {
  std::string script;
  std::vector<std::string> args;
  int status;
  std::string errPart;
};

void PrintTo(const Misuse& c, std::ostream* os) {
  *os << c.script;
  for (const auto& a : c.args) *os << ' ' << a;
}

class ScriptMisuse : public ::testing::TestWithParam<Misuse> {};

// A wrong word starts nothing and says why on standard error, with nothing
// on standard output for an `eval` to run.
TEST_P(ScriptMisuse, SaysWhyAndExportsNothing) {
  const auto& c = GetParam();
  std::vector<std::string> argv = {sourcePath("scripts/" + c.script)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto r = run(argv, "", {{"TOLVO_DESKTOP", std::nullopt}, {"TOLVO_LLM_STUB", std::nullopt}},
                     kScriptTimeout);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptMisuse,
    ::testing::Values(Misuse{"desktop", {"--fields"}, 2, "usage:"},
                      Misuse{"desktop", {"stop", "/nonexistent"}, 1, "no desktop in /nonexistent"},
                      Misuse{"desktop", {"stop"}, 2, "TOLVO_DESKTOP"},
                      Misuse{"llm-stub", {"--port", "8080"}, 2, "usage:"},
                      Misuse{"llm-stub", {"stop", "/nonexistent"}, 1, "no stub server"}));

}  // namespace
