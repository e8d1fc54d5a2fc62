// tolvo-stt's model status and installation with the neural recognizer,
// against a loopback stub of the model hub (tests/speech/hub_stub.py)
// serving the fixture's whisper-tiny files: the download with its notice,
// progress lines and ready line, a model that is then used without the
// network, the status and the locales without any request, an
// English-only model, --no-download, and a download that fails in each
// mode with that mode's prefix.

#include "tests/speech/hub_test_stub.h"
#include "tests/stt/neural_support.h"

#include <cstdio>
#include <regex>

namespace tolvo::stt::neural_test {
namespace {

using namespace std::chrono_literals;
using speech::hub::test::StubHub;
using tolvo::test::run;

constexpr const char* kRepo = "org/model";
constexpr const char* kFiles[] = {"config.json",       "generation_config.json",
                                  "preprocessor_config.json", "vocab.json",
                                  "merges.txt",        "added_tokens.json",
                                  "model.safetensors"};
// The first locales of the family, in the order of its language tokens.
constexpr const char* kFirstLocales = "en-US,zh-CN,de-DE,es-ES,ru-RU,ko-KR,fr-FR,ja-JP,pt-BR";
constexpr size_t kFamilyLanguages = 99;

// A stub hub serving the fixture's files as `repo` (all but `leaveOut`).
void serveTiny(StubHub& hub, const std::string& repo, const std::string& leaveOut = "") {
  const fs::path folder = fs::path(hub.root()) / repo;
  fs::create_directories(folder);
  for (const char* file : kFiles)
    if (file != leaveOut) fs::create_symlink(fs::canonical(fs::path(tinyModel()) / file), folder / file);
}

// tolvo-stt aimed at the stub with an empty cache of its own; the model
// `repo` of it.
EnvChanges hubEnv(const StubHub& hub, const std::string& repo, EnvChanges more = {}) {
  EnvChanges env = neuralEnv(repo, {{"HF_ENDPOINT", hub.endpoint()},
                                    {"HF_HUB_CACHE", hub.cache()},
                                    {"HF_HOME", hub.cache() + "/home"},
                                    {"HF_HUB_OFFLINE", std::nullopt},
                                    {"HF_TOKEN", std::nullopt}});
  for (auto& [name, value] : more) env[name] = value;
  return tolvo::test::withoutProxies(env);
}

json statusOf(const EnvChanges& env, const std::string& locale = "en-US") {
  const auto r = run({sttBinary(), "--status", "--locale", locale}, "", env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = jsonLines(r.out);
  if (lines.size() != 1) return json::object();
  return lines.front();
}

size_t count(const std::string& list, char separator) {
  return list.empty() ? 0 : static_cast<size_t>(std::count(list.begin(), list.end(), separator)) + 1;
}

// Checks the progress lines before the last line: rising fractions with
// three decimals, ending at 1.000; returns how many there were.
size_t checkProgress(const std::vector<json>& lines) {
  const std::regex threeDecimals("[01]\\.[0-9]{3}");
  double previous = -1;
  size_t progress = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i].value("type", ""), "progress");
    const std::string fraction = lines[i].value("fraction", "");
    EXPECT_TRUE(std::regex_match(fraction, threeDecimals));
    EXPECT_GT(std::stod(fraction), previous);
    previous = std::stod(fraction);
    ++progress;
  }
  EXPECT_EQ(previous, 1.0);
  return progress;
}

TEST(NeuralInstall, EnsureModelDownloadsWithProgressAndTheModelIsThenUsedOffline) {
  StubHub hub;
  serveTiny(hub, kRepo);
  const EnvChanges env = hubEnv(hub, kRepo);

  const auto first = run({sttBinary(), "--ensure-model", "--timeout", "0"}, "", env, 120s);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "downloading speech model for en-US\u2026\n");
  const auto lines = jsonLines(first.out);
  ASSERT_GE(lines.size(), 3u) << first.out;
  EXPECT_EQ(lines.back(), json({{"locale", "en-US"}, {"type", "ready"}}));
  EXPECT_GE(checkProgress(lines), 10u) << "a 150 MB model moves in steps of a hundredth";
  EXPECT_LE(lines.size(), 102u);
  EXPECT_EQ(speech::hub::test::requests(hub.stub(), "GET", "/model.safetensors").size(), 1u);

  // Installed: no notice, no progress, no request, in any mode.
  const size_t requestsBefore = hub.stub().log().size();
  const auto again = run({sttBinary(), "--ensure-model", "--locale", "fr-CA"}, "", env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"locale\":\"fr-FR\",\"type\":\"ready\"}\n");
  EXPECT_EQ(again.err, "");
  const json status = statusOf(env);
  EXPECT_EQ(status.value("assetStatus", ""), "installed");
  EXPECT_EQ(status.value("installedLocales", ""), status.value("supportedLocales", "-"));
  const auto file = run({sttBinary(), espeakClip("en")}, "",
                        hubEnv(hub, kRepo, {{"HF_HUB_OFFLINE", "1"}}));
  ASSERT_EQ(file.status, 0) << file.out << file.err;
  EXPECT_NE(file.out.find("Please open the window"), std::string::npos) << file.out;
  EXPECT_EQ(hub.stub().log().size(), requestsBefore);
}

TEST(NeuralInstall, ServeModeDownloadsInItsWarmUpThenServes) {
  StubHub hub;
  serveTiny(hub, kRepo);
  const auto r = run({sttBinary(), "--serve"}, espeakClip("en") + "\n", hubEnv(hub, kRepo), 120s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "downloading speech model for en-US\u2026\n");
  auto lines = jsonLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  const json result = lines.back();
  lines.pop_back();
  EXPECT_EQ(lines.back(), json({{"locale", "en-US"}, {"type", "ready"}}));
  checkProgress(lines);
  EXPECT_EQ(result.value("type", ""), "result");
  EXPECT_EQ(result.value("path", ""), espeakClip("en"));
}

TEST(NeuralInstall, StatusAndLocalesNeverTouchTheNetwork) {
  StubHub hub;
  serveTiny(hub, kRepo);
  // Not installed: the family's languages, none installed.
  json status = statusOf(hubEnv(hub, kRepo));
  EXPECT_EQ(status.value("assetStatus", ""), "supported");
  EXPECT_EQ(status.value("installedLocales", "-"), "");
  EXPECT_EQ(status.value("resolvedLocale", ""), "en-US");
  EXPECT_EQ(status.value("speechTranscriberAvailable", ""), "true");
  EXPECT_EQ(status.value("supportedLocales", "").rfind(kFirstLocales, 0), 0u);
  EXPECT_EQ(count(status.value("supportedLocales", ""), ','), kFamilyLanguages);
  status = statusOf(hubEnv(hub, kRepo), "xx");
  EXPECT_EQ(status.value("assetStatus", ""), "unsupported");
  EXPECT_EQ(status.value("resolvedLocale", "-"), "");

  // An English-only model knows one locale; another language is unsupported.
  const std::string english = std::string(kRepo) + ".en";
  status = statusOf(hubEnv(hub, english), "de-DE");
  EXPECT_EQ(status.value("supportedLocales", ""), "en-US");
  EXPECT_EQ(status.value("resolvedLocale", "-"), "");
  EXPECT_EQ(status.value("assetStatus", ""), "unsupported");
  auto r = run({sttBinary(), "--ensure-model", "--locale", "de-DE"}, "", hubEnv(hub, english));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "{\"code\":\"4\",\"message\":\"locale de-DE not supported; supported: [\\\"en-US\\\"]\","
                   "\"type\":\"error\"}\n");

  // Downloads forbidden: the status in the message, nothing fetched.
  r = run({sttBinary(), "--ensure-model", "--no-download"}, "", hubEnv(hub, kRepo));
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "{\"code\":\"5\",\"message\":\"model not installed (status=supported)\",\"type\":\"error\"}\n");
  EXPECT_TRUE(hub.stub().log().empty()) << hub.stub().log().size() << " requests";

  // An installed folder with the hub out of reach: the model's own files.
  const EnvChanges unreachable = {
      {"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(tolvo::test::unusedLoopbackPort())},
      {"HF_HUB_OFFLINE", std::nullopt}};
  status = statusOf(neuralEnv(tinyModel(), unreachable), "pt-PT");
  EXPECT_EQ(status.value("assetStatus", ""), "installed");
  EXPECT_EQ(status.value("resolvedLocale", ""), "pt-BR");
  EXPECT_EQ(status.value("installedLocales", ""), status.value("supportedLocales", "-"));
  EXPECT_EQ(count(status.value("installedLocales", ""), ','), kFamilyLanguages);
}

TEST(NeuralInstall, AFailedDownloadEndsEachModeWithItsPrefixAndInstallsNothing) {
  StubHub hub;
  serveTiny(hub, kRepo, "model.safetensors");
  const EnvChanges env = hubEnv(hub, kRepo);
  struct Case {
    std::vector<std::string> args;
    const char* prefix;
  };
  const Case cases[] = {
      {{"--ensure-model"}, "model install failed: "},
      {{espeakClip("en")}, "model install failed: "},
      {{"--stdin"}, "model install failed: "},
      {{"--serve"}, "warm-up failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = {sttBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run(argv, "", env, 60s);
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    const auto lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    const json& last = lines.back();
    EXPECT_EQ(last.value("code", ""), "5");
    const std::string message = last.value("message", "");
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    EXPECT_NE(message.find("model.safetensors"), std::string::npos) << "names the file: " << message;
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].value("type", ""), "progress");
  }
  EXPECT_EQ(statusOf(env).value("assetStatus", ""), "supported");
}

TEST(NeuralInstall, AModelThatCannotBeDownloadedFailsAtOnceWithoutTheNotice) {
  StubHub hub;
  serveTiny(hub, kRepo);
  // A folder lacking a file (never written to), and the hub's offline mode.
  tolvo::test::TempDir dir;
  fs::copy_file(fs::path(tinyModel()) / "config.json", fs::path(dir.path()) / "config.json");
  struct Case {
    const char* name;
    EnvChanges env;
    std::string reason;
  };
  const Case cases[] = {
      {"folder", hubEnv(hub, dir.path()), "the model folder " + dir.path() + " has no file "},
      {"offline", hubEnv(hub, kRepo, {{"HF_HUB_OFFLINE", "1"}}), "HF_HUB_OFFLINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--ensure-model"}, std::vector<std::string>{espeakClip("en")}}) {
      std::vector<std::string> argv = {sttBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = run(argv, "", c.env);
      EXPECT_EQ(r.status, 5) << r.out;
      EXPECT_EQ(r.err, "");
      const auto lines = jsonLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << r.out;
      const std::string message = lines[0].value("message", "");
      EXPECT_EQ(message.rfind("model install failed: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    EXPECT_EQ(statusOf(c.env).value("assetStatus", ""), "supported");
  }
  EXPECT_TRUE(hub.stub().log().empty()) << hub.stub().log().size() << " requests";
}

TEST(NeuralInstall, ServeModeEndsADownloadThatReceivesNothing) {
  // Serve mode has no watchdog: the download's own limit (30 s unless
  // HF_HUB_DOWNLOAD_TIMEOUT says otherwise; 2 s here) ends a stalled one.
  StubHub hub;
  serveTiny(hub, kRepo);
  hub.setFaults({{"model.safetensors", {{"stall_after", 1 << 20}}}});
  tolvo::test::Child serve({sttBinary(), "--serve"},
                           hubEnv(hub, kRepo, {{"HF_HUB_DOWNLOAD_TIMEOUT", "2"}}));
  std::optional<std::string> line;
  std::string last;
  while ((line = serve.readLine(60s))) last = *line;
  ASSERT_EQ(serve.wait(10s), std::optional<int>(5)) << last;
  const json failure = json::parse(last);
  EXPECT_EQ(failure.value("code", ""), "5");
  EXPECT_EQ(failure.value("message", "").rfind("warm-up failed: ", 0), 0u) << last;
}

}  // namespace
}  // namespace tolvo::stt::neural_test
