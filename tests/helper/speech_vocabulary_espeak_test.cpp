// tolvo-helper speech --vocabulary on pocketsphinx where espeak-ng cannot
// run: a word that only espeak-ng could pronounce is left out, the
// recognition still answers, and standard error says which word went and
// why. The package only recommends espeak-ng, so a machine may lack it.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using tolvo::test::binary;
using tolvo::test::run;
using tolvo::test::TempDir;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

TEST(SpeechVocabularyEspeak, AWordLeftOutForWantOfEspeakIsNamedOnStandardError) {
  for (const fs::path& needed : {kAcousticModel, kTestData / "turtle.lm.bin",
                                 fs::path("/usr/bin/sox"), fs::path("/usr/bin/espeak-ng")})
    ASSERT_TRUE(fs::exists(needed)) << needed << " is missing: run scripts/install-deps";
  TempDir dir;
  // The turtle model: Debian's acoustic model with pocketsphinx-testdata's
  // small dictionary, which knows "go" and "forward" but not "tolvo".
  const fs::path models = fs::path(dir.path()) / "models";
  fs::create_directories(models / "en-us");
  fs::create_directory_symlink(kAcousticModel, models / "en-us" / "acoustic");
  fs::create_symlink(kTestData / "turtle.dic", models / "en-us" / "turtle.dic");
  fs::create_symlink(kTestData / "turtle.lm.bin", models / "en-us" / "en-us.lm.bin");
  const std::string wav = dir.path() + "/goforward.wav";
  const auto converted = run({"/usr/bin/sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b",
                              "16", "-c", "1", (kTestData / "goforward.raw").string(), wav});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // A PATH without espeak-ng (an empty folder), and the usual one.
  const std::string noTools = dir.path() + "/no-tools";
  fs::create_directory(noTools);
  const std::string usualPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin";

  struct Case {
    const char* name;
    std::string path;
    std::string vocabulary;
    std::string notice;
  };
  const std::string leftOut =
      "vocabulary word \"tolvo\" left out: cannot run espeak-ng (No such file or directory); "
      "install the espeak-ng package\n";
  const std::vector<Case> table = {
      {"no espeak-ng, an unknown word", noTools, "go, Tolvo", leftOut},
      // Words the dictionary knows need no espeak-ng.
      {"no espeak-ng, known words only", noTools, "go, forward", ""},
      {"espeak-ng at hand", usualPath, "go, Tolvo", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto r = run({binary("tolvo-helper"), "speech", "--file", wav, "--vocabulary",
                        c.vocabulary},
                       "",
                       {{"TOLVO_STT_ENGINE", "pocketsphinx"},
                        {"TOLVO_STT_MODELS", models.string()},
                        {"XDG_CACHE_HOME", dir.path() + "/cache"},
                        {"PATH", c.path}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"text\":\"go forward ten meters\"}\n");
    EXPECT_EQ(r.err, c.notice);
  }
}

}  // namespace
