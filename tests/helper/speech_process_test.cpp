// tolvo-helper probe-speech and speech as the host sees them, on
// pocketsphinx with small model folders made for each test (Debian's
// acoustic model with the turtle language model of pocketsphinx-testdata,
// which loads in a few milliseconds): exact bytes and exit statuses.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using tolvo::test::binary;
using tolvo::test::run;
using tolvo::test::TempDir;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";
constexpr const char* kSox = "/usr/bin/sox";

void requirePath(const fs::path& path) {
  if (!fs::exists(path))
    throw std::runtime_error(path.string() + " is missing: run scripts/install-deps");
}

// A locale folder with Debian's acoustic model, the turtle dictionary and
// `languageModel` as its word model.
void addModel(const fs::path& models, const std::string& locale, const fs::path& languageModel) {
  const fs::path folder = models / locale;
  fs::create_directories(folder);
  fs::create_directory_symlink(kAcousticModel, folder / "acoustic");
  fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dic");
  fs::copy_file(languageModel, folder / (locale + ".lm.bin"));
}

// An en-us folder in `models` with its own copy of the acoustic model
// (which a test may then damage) and the turtle dictionary and language
// model; returns the acoustic model's folder.
fs::path copiedModel(const TempDir& models) {
  const fs::path folder = fs::path(models.path()) / "en-us";
  fs::create_directories(folder / "acoustic");
  for (const auto& entry : fs::directory_iterator(kAcousticModel))
    fs::copy_file(entry.path(), folder / "acoustic" / entry.path().filename());
  fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dic");
  fs::create_symlink(kTestData / "turtle.lm.bin", folder / "en-us.lm.bin");
  return folder / "acoustic";
}

void sox(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSox};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("sox failed: " + r.err);
}

class SpeechProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    requirePath(kAcousticModel);
    requirePath(kTestData / "turtle.lm.bin");
    requirePath(kSox);
    models_ = fs::path(dir_.path()) / "models";
    addModel(models_, "en-us", kTestData / "turtle.lm.bin");
    // "go forward ten meters", as 16 kHz mono 16-bit WAV.
    sox({"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
         (kTestData / "goforward.raw").string(), audio("goforward.wav")});
  }

  std::string audio(const std::string& name) const { return (fs::path(dir_.path()) / name).string(); }

  tolvo::test::RunResult helper(const std::vector<std::string>& args,
                                std::optional<std::string> models = std::nullopt) {
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "",
               {{"TOLVO_STT_ENGINE", "pocketsphinx"},
                {"TOLVO_STT_MODELS", models.value_or(models_.string())}});
  }

  TempDir dir_;
  fs::path models_;
};

struct Expected {
  std::vector<std::string> args;
  std::string out;
  int status;
};

void expectRuns(SpeechProcess& test, const std::vector<Expected>& table,
                const std::function<tolvo::test::RunResult(const std::vector<std::string>&)>& go) {
  for (const auto& e : table) {
    const auto r = go(e.args);
    EXPECT_EQ(r.out, e.out) << ::testing::PrintToString(e.args);
    EXPECT_EQ(r.status, e.status) << ::testing::PrintToString(e.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(e.args);
  }
  (void)test;
}

TEST_F(SpeechProcess, ProbeAnswersForInstalledAndMissingLocales) {
  const std::string ready =
      "{\"available\":true,\"onDevice\":true,\"reason\":\"On-device recognition ready\"}\n";
  expectRuns(*this,
             {{{"probe-speech"}, ready, 0},
              {{"probe-speech", "--locale", "en_GB"}, ready, 0},
              {{"probe-speech", "--locale", "EN"}, ready, 0},
              {{"probe-speech", "--locale", "de-DE"},
               "{\"available\":false,\"reason\":\"Speech recognition does not support de-DE\"}\n", 0},
              {{"probe-speech", "--locale", "--file"},
               "{\"available\":false,\"reason\":\"Speech recognition does not support --file\"}\n",
               0}},
             [&](const auto& args) { return helper(args); });
  // No model at all.
  const auto none = helper({"probe-speech"}, dir_.path() + "/no-such-folder");
  EXPECT_EQ(none.out,
            "{\"available\":false,\"reason\":\"Speech recognition does not support en-US\"}\n");
  EXPECT_EQ(none.status, 0);
}

TEST_F(SpeechProcess, RecognisesAFileInAnyFormatLibsndfileReads) {
  sox({audio("goforward.wav"), "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32",
       audio("goforward-44k-stereo.wav")});
  sox({audio("goforward.wav"), "-r", "22050", audio("goforward.flac")});
  const std::string words = "{\"text\":\"go forward ten meters\"}\n";
  expectRuns(*this,
             {{{"speech", "--file", audio("goforward.wav")}, words, 0},
              {{"speech", "--file", audio("goforward-44k-stereo.wav")}, words, 0},
              {{"speech", "--file", audio("goforward.flac"), "--locale", "en-US"}, words, 0},
              // A vocabulary of words already heard, and one the model
              // lacks, changes nothing here.
              {{"speech", "--vocabulary", " go, Tolvo ,,", "--file", audio("goforward.wav")},
               words, 0}},
             [&](const auto& args) { return helper(args); });
}

TEST_F(SpeechProcess, SilenceAndEmptyRecordingsGiveEmptyText) {
  sox({"-n", "-r", "16000", "-c", "1", "-b", "16", audio("silence.wav"), "trim", "0", "1"});
  sox({"-n", "-r", "16000", "-c", "1", "-b", "16", audio("empty.wav"), "trim", "0", "0"});
  expectRuns(*this,
             {{{"speech", "--file", audio("silence.wav")}, "{\"text\":\"\"}\n", 0},
              {{"speech", "--file", audio("empty.wav")}, "{\"text\":\"\"}\n", 0}},
             [&](const auto& args) { return helper(args); });
}

// The failure line of a file the speech library's reader cannot open
// (`path` plain ASCII; the helper's JSON writer escapes its slashes).
std::string unreadable(const std::string& path, const std::string& reason) {
  std::string escaped;
  for (const char c : path) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return "{\"error\":\"The audio file could not be read: cannot open " + escaped + " as audio: " +
         reason + "\"}\n";
}

TEST_F(SpeechProcess, FailureLinesInTheirOrder) {
  std::ofstream(audio("notes.txt")) << "these are words, not sound\n";
  if (::mkfifo(audio("fifo.wav").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // A WAV header that promises more than the file holds, then nothing.
  std::ofstream(audio("cut.wav"), std::ios::binary) << "RIFF\x24\x00\x00\x00WAVEfmt ";
  expectRuns(
      *this,
      {{{"speech", "--file", audio("missing.wav")}, "{\"error\":\"Audio file not found\"}\n", 1},
       {{"speech", "--file", audio("missing.wav"), "--locale", "fr-FR"},
        "{\"error\":\"Audio file not found\"}\n", 1},
       {{"speech", "--file", audio("goforward.wav"), "--locale", "fr-FR"},
        "{\"error\":\"Speech recognition does not support fr-FR\"}\n", 1},
       // The locale's value is the word after it, even an option name.
       {{"speech", "--locale", "--file", audio("goforward.wav")},
        "{\"error\":\"Speech recognition does not support --file\"}\n", 1},
       {{"speech", "--file", audio("notes.txt")},
        unreadable(audio("notes.txt"), "Format not recognised."), 1},
       // Nothing that is not a regular file is read: a directory, a
       // device that never ends, a FIFO that no one writes.
       {{"speech", "--file", dir_.path()}, unreadable(dir_.path(), "it is a directory"), 1},
       {{"speech", "--file", "/dev/zero"}, unreadable("/dev/zero", "it is not a regular file"), 1},
       {{"speech", "--file", audio("fifo.wav")},
        unreadable(audio("fifo.wav"), "it is not a regular file"), 1}},
      [&](const auto& args) { return helper(args); });
  // A small file at a low rate that stands for more than an hour of audio.
  sox({"-n", "-r", "100", "-c", "1", "-b", "16", audio("long.wav"), "trim", "0", "3601"});
  const auto tooLong = helper({"speech", "--file", audio("long.wav")});
  EXPECT_EQ(tooLong.out,
            "{\"error\":\"The audio file could not be read: the audio is longer than one hour\"}\n");
  EXPECT_EQ(tooLong.status, 1);
  const auto cut = helper({"speech", "--file", audio("cut.wav")});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out.rfind("{\"error\":\"The audio file could not be read: ", 0), 0u) << cut.out;
}

TEST_F(SpeechProcess, PrefersTheSameRegionThenTheFirstOfTheLanguage) {
  // en-au's language model is broken, so a run shows which folder it used.
  std::ofstream(audio("broken.lm.bin")) << "not a language model";
  addModel(models_, "en-au", audio("broken.lm.bin"));
  const std::string words = "{\"text\":\"go forward ten meters\"}\n";
  const std::string broken = "{\"error\":\"Speech recognizer is not available right now\"}\n";
  const std::string file = audio("goforward.wav");
  expectRuns(*this,
             {{{"speech", "--file", file, "--locale", "en-US"}, words, 0},
              {{"speech", "--file", file, "--locale", "en-us"}, words, 0},
              {{"speech", "--file", file, "--locale", "en-AU"}, broken, 1},
              {{"speech", "--file", file, "--locale", "en"}, broken, 1},
              {{"speech", "--file", file, "--locale", "en-GB"}, broken, 1}},
             [&](const auto& args) { return helper(args); });
}

TEST_F(SpeechProcess, ADamagedModelIsNotAvailableAndGivesAFailureLine) {
  // Copies of the acoustic model: a model definition cut short makes the
  // library crash, empty files make it exit.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"mdef cut to 2000 bytes", [](const fs::path& am) { fs::resize_file(am / "mdef", 2000); }},
      {"empty model files",
       [](const fs::path& am) {
         for (const auto& entry : fs::directory_iterator(am)) fs::resize_file(entry.path(), 0);
       }},
      {"means a FIFO",
       [](const fs::path& am) {
         fs::remove(am / "means");
         if (::mkfifo((am / "means").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
       }},
  };
  for (const auto& [name, damage] : damages) {
    TempDir copy;
    damage(copiedModel(copy));
    expectRuns(*this,
               {{{"probe-speech"},
                 "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n", 0},
                {{"speech", "--file", audio("goforward.wav")},
                 "{\"error\":\"Speech recognizer is not available right now\"}\n", 1}},
               [&](const auto& args) { return helper(args, copy.path()); });
    (void)name;
  }
}

TEST_F(SpeechProcess, AModelThatLoadedIsReadyWithoutLoadingAgainUntilItsFilesChange) {
  // The probe loads a model it does not know; one whose very files made a
  // decoder before is ready at once. Damaging a file makes it unknown
  // again, and the damage is found.
  TempDir models;
  TempDir cache;
  const fs::path acoustic = copiedModel(models);
  const std::string ready = "{\"available\":true,\"onDevice\":true,\"reason\":\"On-device recognition ready\"}\n";
  const std::string notReady =
      "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n";
  const std::string loading = "speech: loading the model in its own process";
  auto probe = [&] {
    return run({binary("tolvo-helper"), "probe-speech"}, "",
               {{"TOLVO_STT_ENGINE", "pocketsphinx"},
                {"TOLVO_STT_MODELS", models.path()},
                {"XDG_CACHE_HOME", cache.path()},
                {"TOLVO_DEBUG", "1"}});
  };

  // One probe: its answer, and whether it loaded the model.
  auto expectProbe = [&](const std::string& step, const std::string& answer, bool loads) {
    const auto r = probe();
    EXPECT_EQ(r.out, answer) << step;
    EXPECT_EQ(r.err.find(loading) != std::string::npos, loads) << step << ": " << r.err;
  };
  expectProbe("first", ready, true);
  expectProbe("second", ready, false);
  fs::resize_file(acoustic / "mdef", 2000);
  expectProbe("damaged", notReady, true);
  // A damaged model leaves no stamp: it is loaded, and refused, each time.
  expectProbe("damaged again", notReady, true);

  // The recognition itself still loads the model it found known.
  fs::remove(acoustic / "mdef");
  fs::copy_file(kAcousticModel / "mdef", acoustic / "mdef");
  EXPECT_EQ(probe().out, ready);
  const auto heard = helper({"speech", "--file", audio("goforward.wav")}, models.path());
  EXPECT_EQ(heard.status, 0) << heard.out << heard.err;
  EXPECT_NE(heard.out.find("forward"), std::string::npos) << heard.out;
}

// Recordings of names the plain en-us model misses, spoken by espeak-ng.
TEST_F(SpeechProcess, TheVocabularyMakesItsWordsHeard) {
  struct Case {
    std::string text;
    std::string vocabulary;
    std::string word;
  };
  const std::vector<Case> table = {
      // Not in the dictionary: a pronunciation from espeak-ng.
      {"please send the report to tolvo today", "Tolvo", "tolvo"},
      {"the kubernetes cluster is down again", "Kubernetes, dashboards", "kubernetes"},
      // In the language model, but too unlikely to win without help.
      {"mister dashwood will arrive tomorrow", "Mr. Dashwood", "dashwood"},
  };
  const std::string full = "/usr/share/pocketsphinx/model";
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string raw = audio("said" + std::to_string(i) + "-raw.wav");
    const std::string wav = audio("said" + std::to_string(i) + ".wav");
    const auto spoken = run({"/usr/bin/espeak-ng", "-v", "en-us+klatt", "-w", raw, table[i].text});
    ASSERT_EQ(spoken.status, 0) << spoken.err;
    // Dither keeps the padding from being digital zero; -R makes it the
    // same in every run.
    sox({"-R", raw, "-r", "16000", "-b", "16", "-c", "1", wav, "pad", "0.5", "0.5", "dither", "-s"});
    const auto plain = helper({"speech", "--file", wav}, full);
    const auto biased = helper({"speech", "--file", wav, "--vocabulary", table[i].vocabulary}, full);
    ASSERT_EQ(plain.status, 0) << plain.out;
    ASSERT_EQ(biased.status, 0) << biased.out;
    EXPECT_EQ(plain.out.find(table[i].word), std::string::npos) << plain.out;
    EXPECT_NE(biased.out.find(table[i].word), std::string::npos) << biased.out;
  }
}

// Words the model lacks are added to the decoder's dictionary; with several
// of them in a sentence's history the language model once scored ids past
// its own tables and the model process died ("The speech decoder failed on
// this audio"). A vocabulary must never cost the dictation.
TEST_F(SpeechProcess, AVocabularyOfManyUnknownWordsStillRecognises) {
  const std::string raw = audio("unknown-raw.wav");
  const std::string wav = audio("unknown.wav");
  const auto spoken = run({"/usr/bin/espeak-ng", "-v", "en-us+klatt", "-w", raw,
                           "while saoirse considered nginx and watched a pterodactyl documentary"});
  ASSERT_EQ(spoken.status, 0) << spoken.err;
  sox({"-R", raw, "-r", "16000", "-b", "16", "-c", "1", wav, "pad", "0.5", "0.5", "dither", "-s"});
  const std::string full = "/usr/share/pocketsphinx/model";
  for (const std::string vocabulary :
       {"gnocchi,nginx,pterodactyl,quinoa,saoirse",
        "gnocchi,nginx,pterodactyl,quinoa,saoirse,kubernetes,grafana,tolvo,siobhan,niamh,"
        "reykjavik,kowalczyk,okafor"}) {
    const auto r = helper({"speech", "--file", wav, "--vocabulary", vocabulary}, full);
    EXPECT_EQ(r.status, 0) << vocabulary << ": " << r.out << r.err;
    EXPECT_EQ(r.out.rfind("{\"text\":", 0), 0u) << r.out;
    const bool heardOne = r.out.find("nginx") != std::string::npos ||
                          r.out.find("pterodactyl") != std::string::npos ||
                          r.out.find("saoirse") != std::string::npos;
    EXPECT_TRUE(heardOne) << r.out;
  }
}

}  // namespace
