// Downloads from a stub of the model hub on loopback: the cache layout they
// leave, the progress they report, resuming a broken download, the faults
// a hub or a network can have (each with the message a user gets and
// nothing half-installed), redirects to a file store with the token kept
// at home, offline mode and a full disk.

#include "tests/speech/hub_test_stub.h"

#include "speech/hub/hub.h"

#include <gtest/gtest.h>

namespace tolvo::speech::hub::test {
namespace {

const std::string kWeights = "model.safetensors";
const std::string kConfig = "config.json";
const std::string kNested = "tokenizer/vocab.json";
constexpr size_t kWeightBytes = 3 * 1000 * 1000;

struct Served {
  std::string weights, config, nested;  // paths in the stub's root
};

Served serveModel(StubHub& hub) {
  return {hub.addFile(kWeights, someBytes(kWeightBytes, 1)),
          hub.addFile(kConfig, R"({"d_model": 384})"), hub.addFile(kNested, R"({"a": 1, "b": 2})")};
}

const std::vector<std::string> kFiles = {kConfig, kWeights, kNested};

std::string linkTarget(const std::string& link) { return fs::read_symlink(link).string(); }

TEST(HubDownload, LeavesTheHubsLayoutAndReportsRisingProgress) {
  StubHub hub;
  const Served served = serveModel(hub);
  ProgressLog progress;
  auto folder = download(hub.settings(), ModelName::parse(kRepo), kFiles, progress.handler());
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_EQ(*folder, hub.snapshot());

  // Every file a relative link into blobs/, named by the hub's checksum.
  const std::string weightsBlob = sha256Of(served.weights);
  const std::string configBlob = gitBlobOf(served.config);
  const std::string nestedBlob = gitBlobOf(served.nested);
  EXPECT_EQ(linkTarget(*folder + "/" + kWeights), "../../blobs/" + weightsBlob);
  EXPECT_EQ(linkTarget(*folder + "/" + kConfig), "../../blobs/" + configBlob);
  EXPECT_EQ(linkTarget(*folder + "/" + kNested), "../../../blobs/" + nestedBlob);
  EXPECT_EQ(readFile(*folder + "/" + kWeights), readFile(served.weights));
  EXPECT_EQ(readFile(*folder + "/" + kNested), readFile(served.nested));
  EXPECT_EQ(readFile(hub.repoDir() + "/refs/main"), kCommit);
  for (const auto& entry : fs::directory_iterator(hub.repoDir() + "/blobs"))
    EXPECT_EQ(entry.path().extension(), "") << entry.path();

  // Fractions of all bytes: the weights are most of them, so many steps.
  expectWellFormedProgress(progress.fractions);
  EXPECT_GT(progress.fractions.size(), 100u);

  EXPECT_EQ(installedFolder(hub.settings(), ModelName::parse(kRepo), kFiles), *folder);

  // Installed: the next call answers from the cache, without a request
  // and without progress.
  const size_t requestsBefore = hub.stub().log().size();
  ProgressLog again;
  auto second = download(hub.settings(), ModelName::parse(kRepo), kFiles, again.handler());
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(*second, *folder);
  EXPECT_EQ(hub.stub().log().size(), requestsBefore);
  EXPECT_TRUE(again.fractions.empty());
}

TEST(HubDownload, BlobsAlreadyThereCountAsDoneAndAreNotFetched) {
  StubHub hub;
  const Served served = serveModel(hub);
  // Another revision's snapshot shares the weights: only the rest moves.
  const std::string blob = hub.repoDir() + "/blobs/" + sha256Of(served.weights);
  writeFile(blob, readFile(served.weights));
  ProgressLog progress;
  auto folder = download(hub.settings(), ModelName::parse(kRepo), kFiles, progress.handler());
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_TRUE(requests(hub.stub(), "GET", kWeights).empty());
  EXPECT_EQ(requests(hub.stub(), "GET", kConfig).size(), 1u);
  // The weights are nearly all of the bytes, and were on disk from the start.
  ASSERT_FALSE(progress.fractions.empty());
  EXPECT_GT(progress.fractions.front(), 0.99);
  expectWellFormedProgress(progress.fractions);
}

// A size that no file can have (beyond 64 bits, or beyond what a file
// offset holds) is no size: it does not wrap round to a small one that
// would cut the download short or skip it. The file comes whole and is
// installed by its checksum, as one whose size the hub does not give.
TEST(HubDownload, ASizeNoFileCanHaveIsNoSize) {
  struct Case {
    std::string announced;
    std::string why;
  };
  const std::vector<Case> table = {
      {"18446744073709551616", "2^64: wraps to 0, the download skipped"},
      {"18446744073709551617", "2^64 + 1: wraps to 1 byte"},
      {"1" + std::string(40, '0'), "40 digits"},
      {"9223372036854775808", "one past the largest file offset"},
  };
  for (const Case& c : table) {
    StubHub hub;
    const Served served = serveModel(hub);
    hub.setFaults({{kWeights, {{"head_size", c.announced}}}});
    ProgressLog progress;
    auto folder = download(hub.settings(), ModelName::parse(kRepo), kFiles, progress.handler());
    ASSERT_TRUE(folder.ok()) << c.why << ": " << folder.error().text;
    EXPECT_EQ(readFile(*folder + "/" + kWeights), readFile(served.weights)) << c.why;
    ASSERT_FALSE(progress.fractions.empty()) << c.why;
    EXPECT_EQ(progress.fractions.back(), 1.0) << c.why;
  }
}

struct FaultCase {
  const char* name;
  nlohmann::json faults;
  std::vector<std::string> files;
  // The error's text with {endpoint} for the stub's address.
  std::string message;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class HubFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HubFaults, FailWithTheirMessageAndInstallNothing) {
  const FaultCase& fault = GetParam();
  StubHub hub;
  serveModel(hub);
  hub.setFaults(fault.faults);
  ProgressLog progress;
  auto folder = download(hub.settings(), ModelName::parse(kRepo), fault.files, progress.handler());
  ASSERT_FALSE(folder.ok()) << *folder;
  std::string expected = fault.message;
  if (const auto at = expected.find("{endpoint}"); at != std::string::npos)
    expected.replace(at, 10, hub.endpoint());
  EXPECT_EQ(folder.error().text, expected);

  EXPECT_FALSE(exists(hub.repoDir() + "/refs/main"));
  EXPECT_EQ(installedFolder(hub.settings(), ModelName::parse(kRepo), fault.files), std::nullopt);
  // A wrong download is kept neither as a blob nor for resuming (a right
  // one of another file may stay).
  if (exists(hub.repoDir() + "/blobs")) {
    for (const auto& entry : fs::directory_iterator(hub.repoDir() + "/blobs")) {
      EXPECT_NE(entry.path().extension(), ".incomplete") << entry.path();
    }
  }
  if (fault.name == std::string("WrongSha256")) {
    EXPECT_FALSE(
        exists(hub.repoDir() + "/blobs/" + sha256Of(hub.root() + "/" + kRepo + "/" + kWeights)));
  }
  for (double fraction : progress.fractions) EXPECT_LT(fraction, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubFaults,
    ::testing::Values(
        FaultCase{"MissingFile",
                  nlohmann::json::object(),
                  {kConfig, "absent.json"},
                  "model org/model has no file absent.json on {endpoint} (HTTP 404)"},
        FaultCase{"MissingRepo",
                  {{kConfig, {{"status", 404}, {"error_code", "RepoNotFound"}}}},
                  {kConfig},
                  "model org/model not found on {endpoint} (HTTP 404)"},
        FaultCase{"MissingRevision",
                  {{kConfig, {{"status", 404}, {"error_code", "RevisionNotFound"}}}},
                  {kConfig},
                  "model org/model has no revision main on {endpoint} (HTTP 404)"},
        FaultCase{"NotFoundWithoutItsKind",
                  {{kConfig, {{"status", 404}}}},
                  {kConfig},
                  "model org/model or its file config.json not found on {endpoint} (HTTP 404)"},
        FaultCase{"NeedsAToken",
                  {{kConfig, {{"status", 401}}}},
                  {kConfig},
                  "model org/model on {endpoint} is private, gated or missing; a token that may "
                  "read it goes in HF_TOKEN (HTTP 401)"},
        FaultCase{"ServerError",
                  {{kWeights, {{"status", 500}}}},
                  {kConfig, kWeights},
                  "the hub at {endpoint} answered HTTP 500 for model.safetensors of model "
                  "org/model"},
        FaultCase{"WrongSha256",
                  {{kWeights, {{"corrupt", true}}}},
                  {kConfig, kWeights},
                  "the downloaded file model.safetensors does not match its checksum"},
        FaultCase{"WrongGitBlob",
                  {{kConfig, {{"etag", "0000000000000000000000000000000000000000"}}}},
                  {kConfig},
                  "the downloaded file config.json does not match its checksum"},
        FaultCase{"LongerThanItsSize", {{kWeights, {{"head_size", 1000}}}}, {kConfig, kWeights},
                  "the hub sent more of model.safetensors than its size, 1000 bytes"},
        FaultCase{"NoEtag",
                  {{kConfig, {{"no_etag", true}}}},
                  {kConfig},
                  "the hub gave no checksum for config.json of model org/model, so it was not "
                  "installed"},
        FaultCase{"EtagThatIsNoChecksum",
                  {{kConfig, {{"etag", "v1-17"}}}},
                  {kConfig},
                  "the hub gave no checksum for config.json of model org/model, so it was not "
                  "installed"},
        FaultCase{"NoCommit",
                  {{kConfig, {{"no_commit", true}}}},
                  {kConfig},
                  "the hub at {endpoint} did not name the commit of model org/model (no "
                  "X-Repo-Commit)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubDownload, ARefusedTokenIsSaidSoWithoutShowingIt) {
  StubHub hub;
  serveModel(hub);
  hub.setFaults({{kConfig, {{"status", 403}}}});
  Settings settings = hub.settings();
  settings.token = "hf_secret";
  auto folder = download(settings, ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "model org/model on " + hub.endpoint() +
                                     " is private, gated or missing, and the token given "
                                     "(HF_TOKEN) may not read it (HTTP 403)");
  EXPECT_EQ(requests(hub.stub(), "HEAD", kConfig).at(0)["authorization"], "Bearer hf_secret");
}

TEST(HubDownload, AnUnreachableHostIsNamed) {
  Settings settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(tolvo::test::unusedLoopbackPort());
  TempDir cache;
  settings.cacheDir = cache.path();
  auto folder = download(settings, ModelName::parse(kRepo), {kConfig}, nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text.rfind("cannot reach 127.0.0.1: ", 0), 0u) << folder.error().text;
}

TEST(HubDownload, AHubThatDoesNotAnswerTimesOut) {
  StubHub hub;
  serveModel(hub);
  hub.setFaults({{kConfig, {{"hang", true}}}});
  Settings settings = hub.settings();
  settings.metadataTimeoutSeconds = 0.5;
  auto folder = download(settings, ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "the hub at 127.0.0.1 did not answer within 0.5 s");
}

TEST(HubDownload, ABrokenDownloadResumesWhereItStopped) {
  StubHub hub;
  const Served served = serveModel(hub);
  constexpr int kDropAfter = 1000 * 1000;
  hub.setFaults({{kWeights, {{"drop_after", kDropAfter}}}});
  auto first = download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text.find("the download of model.safetensors from 127.0.0.1 broke off"),
            std::string::npos)
      << first.error().text;
  const std::string partial = hub.repoDir() + "/blobs/" + sha256Of(served.weights) + ".incomplete";
  ASSERT_TRUE(exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, static_cast<uintmax_t>(kDropAfter));

  hub.setFaults(nlohmann::json::object());
  ProgressLog progress;
  auto second = download(hub.settings(), ModelName::parse(kRepo), kFiles, progress.handler());
  ASSERT_TRUE(second.ok()) << second.error().text;
  const auto gets = requests(hub.stub(), "GET", kWeights);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_TRUE(gets[0]["range"].is_null());
  EXPECT_EQ(gets[1]["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(readFile(*second + "/" + kWeights), readFile(served.weights));
  EXPECT_FALSE(exists(partial));
  // The kept bytes count from the start: the first report is past them.
  expectWellFormedProgress(progress.fractions);
  EXPECT_GT(progress.fractions.front(), static_cast<double>(kept) / (kWeightBytes + 100));
}

TEST(HubDownload, AServerThatIgnoresTheRangeStartsTheFileAgain) {
  StubHub hub;
  const Served served = serveModel(hub);
  hub.setFaults({{kWeights, {{"drop_after", 1000 * 1000}}}});
  ASSERT_FALSE(download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr).ok());

  hub.setFaults({{kWeights, {{"ignore_range", true}}}});
  ProgressLog progress;
  auto second = download(hub.settings(), ModelName::parse(kRepo), kFiles, progress.handler());
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_FALSE(requests(hub.stub(), "GET", kWeights).back()["range"].is_null());
  EXPECT_EQ(readFile(*second + "/" + kWeights), readFile(served.weights));
  // The dropped part does not make the fraction fall back.
  expectWellFormedProgress(progress.fractions);
}

TEST(HubDownload, DamagedPartialFilesAreNotInstalled) {
  StubHub hub;
  const Served served = serveModel(hub);
  const std::string blob = hub.repoDir() + "/blobs/" + sha256Of(served.weights);

  // As long as the file but wrong: checked, deleted, and an error; the
  // next run starts afresh.
  writeFile(blob + ".incomplete", someBytes(kWeightBytes, 2));
  auto whole = download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text,
            "the downloaded file model.safetensors does not match its checksum");
  EXPECT_FALSE(exists(blob + ".incomplete"));
  EXPECT_FALSE(exists(blob));

  // Longer than the file: wrong whatever it holds, so it is started again.
  writeFile(blob + ".incomplete", someBytes(kWeightBytes + 10, 3));
  auto longer = download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_TRUE(longer.ok()) << longer.error().text;
  EXPECT_EQ(readFile(*longer + "/" + kWeights), readFile(served.weights));
  EXPECT_TRUE(requests(hub.stub(), "GET", kWeights).back()["range"].is_null());
}

TEST(HubDownload, AStalledTransferFailsAfterTheStallTimeoutAndKeepsItsBytes) {
  StubHub hub;
  const Served served = serveModel(hub);
  constexpr int kSentBytes = 200 * 1000;
  hub.setFaults({{kWeights, {{"stall_after", kSentBytes}}}});
  Settings settings = hub.settings();
  settings.stallTimeoutSeconds = 1;
  auto folder = download(settings, ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text,
            "the download of model.safetensors from 127.0.0.1 received nothing for 1 s");
  // All that came, unless a busy machine held the stub up longer than the
  // stall timeout before it was all sent.
  const std::string partial = hub.repoDir() + "/blobs/" + sha256Of(served.weights) + ".incomplete";
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LE(fs::file_size(partial), static_cast<uintmax_t>(kSentBytes));
}

TEST(HubDownload, ARedirectToAFileStoreTakesTheLinkedChecksumAndLeavesTheTokenHome) {
  StubHub store({"--cdn"});
  StubHub hub({"--redirect-port", std::to_string(store.port())});
  const std::string content = someBytes(kWeightBytes, 4);
  const std::string weights = hub.addFile(kWeights, content);
  store.addFile(kWeights, content);
  hub.addFile(kConfig, "{}");
  hub.setFaults({{kWeights, {{"redirect", true}}}});
  Settings settings = hub.settings();
  settings.token = "hf_secret";

  auto folder = download(settings, ModelName::parse(kRepo), {kConfig, kWeights}, nullptr);
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_EQ(linkTarget(*folder + "/" + kWeights), "../../blobs/" + sha256Of(weights));
  EXPECT_EQ(readFile(*folder + "/" + kWeights), content);

  const auto atHub = hub.stub().log();
  ASSERT_FALSE(atHub.empty());
  for (const auto& entry : atHub) EXPECT_EQ(entry["authorization"], "Bearer hf_secret") << entry;
  const auto atStore = requests(store.stub(), "GET", kWeights);
  ASSERT_EQ(atStore.size(), 1u);
  for (const auto& entry : store.stub().log())
    EXPECT_TRUE(entry["authorization"].is_null()) << entry;
}

TEST(HubDownload, OfflineModeUsesTheCacheOnly) {
  StubHub hub;
  serveModel(hub);
  Settings offline = hub.settings();
  offline.offline = true;
  auto missing = download(offline, ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text,
            "the model org/model is not in the cache and HF_HUB_OFFLINE is set");
  EXPECT_TRUE(hub.stub().log().empty());

  ASSERT_TRUE(download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr).ok());
  const size_t requestsBefore = hub.stub().log().size();
  auto installed = download(offline, ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(*installed, hub.snapshot());
  EXPECT_EQ(hub.stub().log().size(), requestsBefore);
}

TEST(HubDownload, AFullDiskIsSaidSo) {
  StubHub hub;
  const Served served = serveModel(hub);
  // Writes to /dev/full fail with ENOSPC, as on a full disk.
  const std::string partial = hub.repoDir() + "/blobs/" + sha256Of(served.weights) + ".incomplete";
  fs::create_directories(hub.repoDir() + "/blobs");
  fs::create_symlink("/dev/full", partial);
  auto folder = download(hub.settings(), ModelName::parse(kRepo), kFiles, nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "not enough disk space in " + hub.cache());
  EXPECT_FALSE(exists(hub.repoDir() + "/refs/main"));
}

}  // namespace
}  // namespace tolvo::speech::hub::test
