// A recognition whose thread cannot start, on pocketsphinx: the "speech"
// outcome is a failure with a clear message, not an abnormal end of the
// process. Run in a forked child whose address space is capped just above
// what it uses, so that no thread stack can be mapped.

#include "helper/speech/speech.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tolvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";
// Room left above the child's current address space: enough for the small
// allocations of the checks, far too little for a thread's stack.
constexpr rlim_t kHeadroom = 512 * 1024;
// More thread stacks than the C library keeps for reuse (40 MB: five of
// the default 8 MB).
constexpr int kCachedStacks = 8;

rlim_t currentAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  if (!statm) throw std::runtime_error("cannot read /proc/self/statm");
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

TEST(SpeechWithoutThread, FailsWithAMessage) {
  for (const auto& p : {kAcousticModel, kTestData / "turtle.lm.bin", kTestData / "turtle.dic"})
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: run scripts/install-deps");
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "models" / "en-us";
  fs::create_directories(folder);
  fs::create_directory_symlink(kAcousticModel, folder / "acoustic");
  fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dic");
  fs::create_symlink(kTestData / "turtle.lm.bin", folder / "en-us.lm.bin");
  const std::string clip = dir.path() + "/clip.wav";
  std::ofstream(clip) << "never read";
  ::setenv("TOLVO_STT_MODELS", (fs::path(dir.path()) / "models").c_str(), 1);

  const auto child = test::inChild([&] {
    LinuxSpeechServices services;
    // The model loads in a process of its own when availability is first
    // asked; asked before the cap, so that only the thread lacks room.
    if (!services.recognizerFor("en-US")->isAvailable()) ::_exit(4);
    // Stacks of threads that ended before the cap stay cached for reuse
    // by the next threads; these take them, so that the recognition's
    // thread needs a new stack.
    for (int i = 0; i < kCachedStacks; ++i)
      std::thread([] { ::pause(); }).detach();
    const rlimit limit{currentAddressSpace() + kHeadroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::string report;
    try {
      const SpeechOutcome outcome = speechOutcome(clip, "en-US", {}, services, {1s, 5s});
      const auto* failure = std::get_if<SpeechFailure>(&outcome);
      report = failure ? "failure:" + failure->message : "answer";
    } catch (const std::exception& e) {
      // In the program nothing catches this: the process would abort.
      report = std::string("exception:") + e.what();
    }
    (void)!::write(STDOUT_FILENO, report.data(), report.size());
  });
  const std::string& report = child.out;
  ::unsetenv("TOLVO_STT_MODELS");
  ASSERT_LT(child.status, 128) << "child ended by signal " << child.status - 128;
  EXPECT_EQ(child.status, 0) << report << child.err;
  EXPECT_EQ(report.rfind("failure:Speech recognition failed: ", 0), 0u) << report;
}

}  // namespace
}  // namespace tolvo::helper
