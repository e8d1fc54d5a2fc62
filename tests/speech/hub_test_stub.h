#pragma once
// What the hub module's tests share: a stub hub (tests/speech/hub_stub.py)
// serving the files a test puts in its root folder, with scriptable
// faults, an empty cache folder, and the settings that aim a download at
// both; checksums computed by other programs than the code under test
// (sha256sum, git hash-object).

#include "speech/hub/hub.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/stub_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvo::speech::hub::test {

namespace fs = std::filesystem;
using tolvo::test::StubProcess;
using tolvo::test::TempDir;

inline constexpr const char* kStubScript = "tests/speech/hub_stub.py";
inline constexpr const char* kRepo = "org/model";
inline constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// `size` bytes that no two offsets' windows repeat in (a resumed download
// that lost or doubled a piece shows in the checksum).
inline std::string someBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The first word of a command's output: the checksum sha256sum or git
// hash-object prints.
inline std::string firstWord(const std::vector<std::string>& argv) {
  const auto result = tolvo::test::run(argv);
  if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  return result.out.substr(0, result.out.find_first_of(" \n"));
}
inline std::string sha256Of(const std::string& path) {
  return firstWord({"/usr/bin/sha256sum", path});
}
inline std::string gitBlobOf(const std::string& path) {
  return firstWord({"/usr/bin/git", "hash-object", "--no-filters", path});
}

inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The requests a stub logged that match `method` and end with `file`.
inline std::vector<nlohmann::json> requests(const StubProcess& stub, const std::string& method,
                                            const std::string& file) {
  std::vector<nlohmann::json> found;
  for (const auto& entry : stub.log()) {
    const std::string path = entry.value("path", "");
    if (entry.value("method", "") == method && path.size() >= file.size() &&
        path.compare(path.size() - file.size(), file.size(), file) == 0)
      found.push_back(entry);
  }
  return found;
}

// Progress calls as they came.
struct ProgressLog {
  std::vector<double> fractions;
  ProgressHandler handler() {
    return [this](double fraction) { fractions.push_back(fraction); };
  }
};

// Fails unless the fractions rise strictly, stay in (0, 1], and end with
// exactly one 1.0.
inline void expectWellFormedProgress(const std::vector<double>& fractions) {
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  for (size_t i = 0; i < fractions.size(); ++i) {
    EXPECT_GT(fractions[i], 0.0) << "call " << i;
    EXPECT_LE(fractions[i], 1.0) << "call " << i;
    if (i > 0) {
      EXPECT_GT(fractions[i], fractions[i - 1]) << "call " << i;
    }
  }
}

// A stub hub with its own file root, fault file and an empty cache.
class StubHub {
 public:
  // `extraArgs`: more options of the stub (--cdn, --redirect-port N).
  explicit StubHub(std::vector<std::string> extraArgs = {}) {
    // What a download sends must not depend on the machine's proxies.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    fs::create_directories(root());
    std::vector<std::string> args = {"--root",     root(),     "--faults",
                                     faultsPath(), "--commit", kCommit};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    stub_ = std::make_unique<StubProcess>(kStubScript, args);
  }

  std::string root() const { return dir_.path() + "/root"; }
  std::string cache() const { return dir_.path() + "/cache"; }
  std::string faultsPath() const { return dir_.path() + "/faults.json"; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(stub_->port()); }
  int port() const { return stub_->port(); }
  const StubProcess& stub() const { return *stub_; }

  // Serves `content` as `file` of `repo`; returns the file's path.
  std::string addFile(const std::string& file, const std::string& content,
                      const std::string& repo = kRepo) {
    const std::string path = root() + "/" + repo + "/" + file;
    writeFile(path, content);
    return path;
  }
  void setFaults(const nlohmann::json& faults) { writeFile(faultsPath(), faults.dump()); }

  Settings settings() const {
    Settings settings;
    settings.endpoint = endpoint();
    settings.cacheDir = cache();
    // As this machine sets it: a value far too large to turn into
    // milliseconds as it is.
    settings.metadataTimeoutSeconds = 1500000000;
    settings.stallTimeoutSeconds = 30;
    return settings;
  }

  std::string repoDir(const std::string& repo = kRepo) const {
    std::string name = repo;
    name.replace(name.find('/'), 1, "--");
    return cache() + "/models--" + name;
  }
  std::string snapshot() const { return repoDir() + "/snapshots/" + kCommit; }

 private:
  TempDir dir_;
  std::unique_ptr<StubProcess> stub_;
};

}  // namespace tolvo::speech::hub::test
