// Where the hub's cache is and what counts as installed in it, without a
// network: the settings from the environment in the hub client's order,
// model names, snapshots laid out by hand as the hub's Python client lays
// them out (and broken ones), local model folders, and names that must not
// reach the disk or the network.

#include "tests/speech/hub_test_stub.h"

#include "speech/hub/hub.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace tolvo::speech::hub::test {
namespace {

// The variables Settings::fromEnvironment reads; each test case sets the
// ones it names and clears the others, and the old values come back after.
const std::vector<std::string> kVariables = {"HF_HUB_CACHE",        "HF_HOME",
                                             "XDG_CACHE_HOME",      "HOME",
                                             "HF_ENDPOINT",         "HF_TOKEN",
                                             "HF_TOKEN_PATH",       "HF_HUB_OFFLINE",
                                             "HF_HUB_ETAG_TIMEOUT", "HF_HUB_DOWNLOAD_TIMEOUT"};

using Vars = std::map<std::string, std::string>;

class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const std::string& name : kVariables) {
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const std::string& name : kVariables) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(HubSettings, TheCacheFolderFollowsTheClientsOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {{{"HF_HUB_CACHE", "/a"}, {"HF_HOME", "/b"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/a"},
      {{{"HF_HOME", "/b"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/b/hub"},
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/huggingface/hub"},
      {{{"HOME", "/h"}}, "/h/.cache/huggingface/hub"},
      // Set but empty is unset; "~" is the home folder.
      {{{"HF_HUB_CACHE", ""}, {"HF_HOME", "~/hf"}, {"HOME", "/h"}}, "/h/hf/hub"},
      {{{"HF_HUB_CACHE", "~/models"}, {"HOME", "/h"}}, "/h/models"},
  };
  for (const Case& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(Settings::fromEnvironment().cacheDir, c.cache) << ::testing::PrintToString(c.env);
  }
}

TEST(HubSettings, EndpointOfflineAndTimeouts) {
  {
    Environment env(Vars{{"HOME", "/nonexistent"}});
    const Settings settings = Settings::fromEnvironment();
    EXPECT_EQ(settings.endpoint, "https://huggingface.co");
    EXPECT_FALSE(settings.offline);
    EXPECT_EQ(settings.metadataTimeoutSeconds, 10);
    EXPECT_EQ(settings.stallTimeoutSeconds, 10);
    EXPECT_EQ(settings.token, std::nullopt);
  }
  {
    Environment env(Vars{{"HF_ENDPOINT", "http://127.0.0.1:9/"},
                         {"HF_HUB_ETAG_TIMEOUT", "1500000000"},
                         {"HF_HUB_DOWNLOAD_TIMEOUT", "2.5"}});
    const Settings settings = Settings::fromEnvironment();
    EXPECT_EQ(settings.endpoint, "http://127.0.0.1:9");
    EXPECT_EQ(settings.metadataTimeoutSeconds, 1500000000);
    EXPECT_EQ(settings.stallTimeoutSeconds, 2.5);
  }
  for (const char* bad : {"0", "-3", "soon", "nan", "inf"}) {
    Environment env(Vars{{"HF_HUB_DOWNLOAD_TIMEOUT", bad}});
    EXPECT_EQ(Settings::fromEnvironment().stallTimeoutSeconds, 10) << bad;
  }
  const std::map<std::string, bool> offline = {{"1", true},    {"true", true}, {"YES", true},
                                               {"On", true},   {"0", false},   {"false", false},
                                               {"off", false}, {"", false}};
  for (const auto& [value, expected] : offline) {
    Environment env(Vars{{"HF_HUB_OFFLINE", value}});
    EXPECT_EQ(Settings::fromEnvironment().offline, expected) << "HF_HUB_OFFLINE=" << value;
  }
}

TEST(HubSettings, TheTokenComesFromTheVariableElseTheClientsTokenFile) {
  TempDir dir;
  writeFile(dir.path() + "/hf/token", "hf_from_home\n");
  writeFile(dir.path() + "/elsewhere", "  hf_from_path \n");
  {
    Environment env(Vars{{"HF_TOKEN", "hf_variable"}, {"HF_HOME", dir.path() + "/hf"}});
    EXPECT_EQ(Settings::fromEnvironment().token, "hf_variable");
  }
  {
    Environment env(Vars{{"HF_HOME", dir.path() + "/hf"}});
    EXPECT_EQ(Settings::fromEnvironment().token, "hf_from_home");
  }
  {
    Environment env(
        Vars{{"HF_HOME", dir.path() + "/hf"}, {"HF_TOKEN_PATH", dir.path() + "/elsewhere"}});
    EXPECT_EQ(Settings::fromEnvironment().token, "hf_from_path");
  }
  {
    Environment env(Vars{{"XDG_CACHE_HOME", dir.path()}, {"HOME", dir.path()}});
    EXPECT_EQ(Settings::fromEnvironment().token, std::nullopt);
  }
}

TEST(HubModelName, ReposRevisionsAndFolders) {
  Environment env(Vars{{"HOME", "/h"}});
  struct Case {
    std::string name, repo, folder, revision;
  };
  const std::vector<Case> cases = {
      {"openai/whisper-tiny", "openai/whisper-tiny", "", "main"},
      {"openai/whisper-tiny@v2", "openai/whisper-tiny", "", "v2"},
      {"gpt2", "gpt2", "", "main"},
      {"/models/tiny", "", "/models/tiny", "main"},
      {"./tiny", "", "./tiny", "main"},
      {"../tiny", "", "../tiny", "main"},
      {"~/tiny", "", "/h/tiny", "main"},
      {".", "", ".", "main"},
  };
  for (const Case& c : cases) {
    const ModelName model = ModelName::parse(c.name);
    EXPECT_EQ(model.repo, c.repo) << c.name;
    EXPECT_EQ(model.folder, c.folder) << c.name;
    EXPECT_EQ(model.revision, c.revision) << c.name;
    EXPECT_EQ(model.isFolder(), !c.folder.empty()) << c.name;
  }
}

// A cache as the hub's Python client leaves it, one file at a time.
class HandMadeCache {
 public:
  HandMadeCache() { settings_.cacheDir = dir_.path(); }
  const Settings& settings() const { return settings_; }
  std::string repoDir() const { return dir_.path() + "/models--openai--whisper-tiny"; }
  std::string snapshot(const std::string& commit) const {
    return repoDir() + "/snapshots/" + commit;
  }

  void addBlob(const std::string& commit, const std::string& file, const std::string& etag,
               const std::string& content) {
    writeFile(repoDir() + "/blobs/" + etag, content);
    linkOnly(commit, file, etag);
  }
  void linkOnly(const std::string& commit, const std::string& file, const std::string& etag) {
    const fs::path link = fs::path(snapshot(commit)) / file;
    fs::create_directories(link.parent_path());
    std::string up = "../../";
    for (char c : file)
      if (c == '/') up += "../";
    fs::create_symlink(up + "blobs/" + etag, link);
  }
  void setRef(const std::string& revision, const std::string& text) {
    writeFile(repoDir() + "/refs/" + revision, text);
  }

 private:
  TempDir dir_;
  Settings settings_;
};

constexpr const char* kTinyRepo = "openai/whisper-tiny";
const std::string kCommitA = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af";
const std::string kCommitB = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::vector<std::string> kTinyFiles = {"config.json", "model.safetensors", "sub/vocab.json"};

void makeComplete(HandMadeCache& cache) {
  cache.addBlob(kCommitA, "config.json", "417aa9de49a132dd3eb6a56d3be2718b15f08917", "{}");
  cache.addBlob(kCommitA, "model.safetensors",
                "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395", "weights");
  cache.addBlob(kCommitA, "sub/vocab.json", "d7016e21da8776c8a9d577d0f559600f09a240eb", "{}");
  cache.setRef("main", kCommitA);
}

TEST(HubInstalled, ASnapshotLaidOutByTheHubsClientIsInstalled) {
  HandMadeCache cache;
  makeComplete(cache);
  const auto folder = installedFolder(cache.settings(), ModelName::parse(kTinyRepo), kTinyFiles);
  EXPECT_EQ(folder, cache.snapshot(kCommitA));
  // A subset of the files is as installed as all of them.
  EXPECT_EQ(installedFolder(cache.settings(), ModelName::parse(kTinyRepo), {"config.json"}),
            folder);
  // A commit names its snapshot without a ref.
  EXPECT_EQ(installedFolder(cache.settings(),
                            ModelName::parse(std::string(kTinyRepo) + "@" + kCommitA), kTinyFiles),
            folder);
}

TEST(HubInstalled, IncompleteOrBrokenSnapshotsAreNot) {
  struct Case {
    const char* what;
    std::function<void(HandMadeCache&)> damage;
    std::string model = kTinyRepo;
  };
  const std::vector<Case> cases = {
      {"no ref", [](HandMadeCache& c) { fs::remove(c.repoDir() + "/refs/main"); }},
      {"a ref to a snapshot not there", [](HandMadeCache& c) { c.setRef("main", kCommitB); }},
      {"an empty ref", [](HandMadeCache& c) { c.setRef("main", ""); }},
      {"a ref that leaves the folder", [](HandMadeCache& c) { c.setRef("main", "../../.."); }},
      {"a file missing",
       [](HandMadeCache& c) { fs::remove(c.snapshot(kCommitA) + "/sub/vocab.json"); }},
      {"a link to a blob not there",
       [](HandMadeCache& c) {
         fs::remove(c.repoDir() +
                    "/blobs/7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395");
       }},
      {"a folder where a file belongs",
       [](HandMadeCache& c) {
         fs::remove(c.snapshot(kCommitA) + "/config.json");
         fs::create_directories(c.snapshot(kCommitA) + "/config.json");
       }},
      {"another revision without its ref", [](HandMadeCache&) {}, std::string(kTinyRepo) + "@v2"},
      {"another repository", [](HandMadeCache&) {}, "openai/whisper-base"},
  };
  for (const Case& c : cases) {
    HandMadeCache cache;
    makeComplete(cache);
    c.damage(cache);
    EXPECT_EQ(installedFolder(cache.settings(), ModelName::parse(c.model), kTinyFiles),
              std::nullopt)
        << c.what;
  }
}

// Runs `work` on a thread of its own and waits for it up to a deadline
// that bounds a hang only; a FIFO with no writer left blocking gets one, so
// that the thread ends either way. True when `work` ended by itself.
bool endsWithoutAWriter(const std::function<void()>& work, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread thread([&] {
    work();
    done.set_value();
  });
  const bool byItself = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!byItself) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  thread.join();
  return byItself;
}

// A ref or a token file that is a FIFO is none, at once: reading one with
// no writer would block every program that looks for a model.
TEST(HubInstalled, ARefOrATokenThatIsAFifoIsNoneAndBlocksNothing) {
  HandMadeCache cache;
  makeComplete(cache);
  const std::string ref = cache.repoDir() + "/refs/main";
  fs::remove(ref);
  ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0);
  std::optional<std::string> folder = "not looked for";
  EXPECT_TRUE(endsWithoutAWriter(
      [&] { folder = installedFolder(cache.settings(), ModelName::parse(kTinyRepo), kTinyFiles); },
      ref));
  EXPECT_EQ(folder, std::nullopt);

  TempDir dir;
  const std::string token = dir.path() + "/token";
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  Environment env(Vars{{"HF_TOKEN_PATH", token}, {"HOME", dir.path()}});
  std::optional<std::string> read = "not looked for";
  EXPECT_TRUE(endsWithoutAWriter([&] { read = Settings::fromEnvironment().token; }, token));
  EXPECT_EQ(read, std::nullopt);
}

TEST(HubInstalled, ARefWithALineFeedAndAnotherRevisionAreRead) {
  HandMadeCache cache;
  makeComplete(cache);
  cache.addBlob(kCommitB, "config.json", "417aa9de49a132dd3eb6a56d3be2718b15f08917", "{}");
  cache.setRef("v2", kCommitB + "\n");
  EXPECT_EQ(installedFolder(cache.settings(), ModelName::parse(std::string(kTinyRepo) + "@v2"),
                            {"config.json"}),
            cache.snapshot(kCommitB));
}

TEST(HubInstalled, ALocalFolderIsUsedAsItIsAndNeverWritten) {
  TempDir dir;
  writeFile(dir.path() + "/config.json", "{}");
  writeFile(dir.path() + "/sub/vocab.json", "{}");
  const ModelName model = ModelName::parse(dir.path());
  const Settings settings;
  EXPECT_EQ(installedFolder(settings, model, {"config.json", "sub/vocab.json"}), dir.path());
  EXPECT_EQ(installedFolder(settings, model, {"config.json", "model.safetensors"}), std::nullopt);

  auto found = download(settings, model, {"config.json"}, nullptr);
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, dir.path());
  auto missing = download(settings, model, {"config.json", "model.safetensors"}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text,
            "the model folder " + dir.path() + " has no file model.safetensors");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // config.json, sub, sub/vocab.json
}

TEST(HubInstalled, NamesThatCouldLeaveTheCacheAreRefusedBeforeAnyRequest) {
  TempDir cache;
  Settings settings;
  // Nothing listens there: a request would fail with another message.
  settings.endpoint = "http://127.0.0.1:" + std::to_string(tolvo::test::unusedLoopbackPort());
  settings.cacheDir = cache.path();
  struct Case {
    std::string model;
    std::vector<std::string> files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"org/name/extra",
       {"config.json"},
       "\"org/name/extra\" is neither a model of the hub (ORG/NAME) nor a folder (a path starting "
       "with /, ./, ../ or ~/)"},
      {"org/..",
       {"config.json"},
       "\"org/..\" is neither a model of the hub (ORG/NAME) nor a folder (a path starting with /, "
       "./, ../ or ~/)"},
      {"",
       {"config.json"},
       "\"\" is neither a model of the hub (ORG/NAME) nor a folder (a path starting with /, ./, "
       "../ or ~/)"},
      {"org/name@../../x", {"config.json"}, "\"../../x\" is not a revision"},
      {"org/name",
       {"../../../etc/passwd"},
       "\"../../../etc/passwd\" is not a file name of a model"},
      {"org/name", {"/etc/passwd"}, "\"/etc/passwd\" is not a file name of a model"},
      {"org/name", {}, "no files of model org/name were asked for"},
  };
  for (const Case& c : cases) {
    auto result = download(settings, ModelName::parse(c.model), c.files, nullptr);
    ASSERT_FALSE(result.ok()) << c.model;
    EXPECT_EQ(result.error().text, c.message) << c.model;
    EXPECT_EQ(installedFolder(settings, ModelName::parse(c.model), c.files), std::nullopt)
        << c.model;
  }
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

}  // namespace
}  // namespace tolvo::speech::hub::test
