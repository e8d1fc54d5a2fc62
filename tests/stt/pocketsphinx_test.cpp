// tolvo-stt on the real pocketsphinx engine: accuracy on the LibriVox
// recordings of pocketsphinx-testdata against pocketsphinx's own decoder,
// the shape of the results, unreadable input, the models folder, and serve
// mode with its model loaded once. Fast cases use the testdata's small
// turtle language model.

#include "tests/support/librivox.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <climits>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <fstream>
#include <sstream>

namespace {

// These tests are of the pocketsphinx engine: every tolvo-stt
// started here runs on pocketsphinx, not on the default engine.
[[maybe_unused]] const bool kPocketsphinxChosen = ::setenv("TOLVO_STT_ENGINE", "pocketsphinx", 1) == 0;

namespace fs = std::filesystem;
using nlohmann::json;
using tolvo::test::binary;
using tolvo::test::EnvChanges;
using tolvo::test::run;
using tolvo::test::TempDir;

const std::string kTestData = "/usr/share/pocketsphinx/test/data";
const std::string kModel = "/usr/share/pocketsphinx/model/en-us";
const std::vector<std::string>& kLibriVox = tolvo::test::kLibriVoxNumbers;
using tolvo::test::words;
using tolvo::test::wordErrors;

std::string libriVox(const std::string& id) { return tolvo::test::libriVoxWav(id); }

TEST(WordErrors, CountsEditsBetweenWordLists) {
  EXPECT_EQ(wordErrors(words("a b c"), words("a b c")), 0u);
  EXPECT_EQ(wordErrors(words("a b c"), words("a x c d")), 2u);
  EXPECT_EQ(wordErrors(words("a b c"), words("")), 3u);
  EXPECT_EQ(wordErrors(words(""), words("a b")), 2u);
}

// A models folder whose en-us model is the testdata's turtle language model.
class TurtleModels {
 public:
  TurtleModels() {
    const fs::path folder = fs::path(dir_.path()) / "en-us";
    fs::create_directories(folder);
    fs::create_directory_symlink(kModel + "/en-us", folder / "acoustic");
    fs::create_symlink(kTestData + "/turtle.lm.bin", folder / "turtle.lm.bin");
    fs::create_symlink(kTestData + "/turtle.dic", folder / "turtle.dict");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// "go forward ten meters", as a WAV made with sox from the testdata's raw file.
std::string goForwardWav(const TempDir& dir, const std::vector<std::string>& format = {}) {
  const std::string out = dir.path() + "/goforward.wav";
  std::vector<std::string> argv = {"/usr/bin/sox", "-t", "raw", "-r", "16000", "-e", "signed",
                                   "-b", "16", "-c", "1", kTestData + "/goforward.raw"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.push_back(out);
  const auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("sox failed: " + r.err);
  return out;
}

json resultOf(const tolvo::test::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return json::parse(r.out);
}

void expectWellFormed(const json& result, double audioSeconds) {
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["engine"], "SpeechTranscriber");
  EXPECT_EQ(result["locale"], "en-US");
  EXPECT_NEAR(result["audioSeconds"].get<double>(), audioSeconds, 1e-9);
  std::string joined;
  double previousEnd = 0;
  for (const auto& s : result["segments"]) {
    const double start = s["start"].get<double>(), end = s["end"].get<double>();
    EXPECT_LE(previousEnd, start + 1e-9) << s;
    EXPECT_LT(start, end) << s;
    EXPECT_LE(end, audioSeconds + 0.011) << s;
    ASSERT_TRUE(s.contains("confidence")) << s;
    EXPECT_GE(s["confidence"].get<double>(), 0.0);
    EXPECT_LE(s["confidence"].get<double>(), 1.0);
    const std::string text = s["text"];
    EXPECT_TRUE(!text.empty() && text.find(' ') == std::string::npos) << text;
    joined += (joined.empty() ? "" : " ") + text;
    previousEnd = end;
  }
  EXPECT_EQ(result["text"], joined);
}

TEST(PocketsphinxFile, TranscribesSpeechWithTimedWords) {
  TurtleModels models;
  TempDir dir;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};
  const json result = resultOf(run({binary("tolvo-stt"), goForwardWav(dir)}, "", env));
  EXPECT_EQ(result["text"], "go forward ten meters");
  expectWellFormed(result, 44580.0 / 16000.0);
  EXPECT_EQ(result["segments"].size(), 4u);
  EXPECT_GT(result["wallSeconds"].get<double>(), 0.0);
}

TEST(PocketsphinxFile, ConvertsOtherRatesChannelsAndEncodings) {
  TurtleModels models;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};
  const std::vector<std::vector<std::string>> formats = {
      {"-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32"},
      {"-r", "8000"},
      {"-t", "flac", "-r", "22050"}};
  for (const auto& format : formats) {
    TempDir dir;
    const json result = resultOf(run({binary("tolvo-stt"), goForwardWav(dir, format)}, "", env));
    EXPECT_EQ(result["text"], "go forward ten meters") << format[1];
    expectWellFormed(result, result["audioSeconds"].get<double>());
    EXPECT_NEAR(result["audioSeconds"].get<double>(), 2.786, 0.01) << format[1];
  }
}

TEST(PocketsphinxFile, EmptyAndUnreadableFiles) {
  TurtleModels models;
  TempDir dir;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};

  const std::string empty = dir.path() + "/empty.wav";
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  sf_close(sf_open(empty.c_str(), SFM_WRITE, &info));
  const json result = resultOf(run({binary("tolvo-stt"), empty}, "", env));
  EXPECT_EQ(result["text"], "");
  EXPECT_EQ(result["segments"], json::array());
  EXPECT_EQ(result["audioSeconds"], 0);

  const std::string text = dir.path() + "/notes.wav";
  std::ofstream(text) << "these are not samples\n";
  for (const std::string& path : {text, dir.path()}) {
    const auto r = run({binary("tolvo-stt"), path}, "", env);
    EXPECT_EQ(r.status, 7) << path;
    const json line = json::parse(r.out);
    EXPECT_EQ(line["code"], "7");
    EXPECT_EQ(line["message"].get<std::string>().rfind("transcription failed: cannot open " + path, 0), 0u)
        << line;
  }
}

TEST(PocketsphinxFile, AudioLongerThanAnHourIsRefused) {
  TurtleModels models;
  TempDir dir;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};
  // 700 kB at 100 Hz stand for just over an hour, 57.6 M decoder samples;
  // at 1 Hz the same header trick would stand for weeks.
  const std::string path = dir.path() + "/long.wav";
  const auto sox = run({"/usr/bin/sox", "-n", "-r", "100", "-c", "1", "-b", "16", path, "trim",
                        "0", "3601"});
  ASSERT_EQ(sox.status, 0) << sox.err;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{binary("tolvo-stt"), "--timeout", "30", path},
       "{\"code\":\"7\",\"message\":\"transcription failed: the audio is longer than one "
       "hour\",\"type\":\"error\"}\n"},
      {{binary("tolvo-stt"), "--timeout", "30", "--legacy", path},
       "{\"code\":\"7\",\"message\":\"recognition failed: the audio is longer than one "
       "hour\",\"type\":\"error\"}\n"}};
  for (const auto& [argv, line] : cases) {
    const auto r = run(argv, "", env);
    EXPECT_EQ(r.out, line) << argv[3];
    EXPECT_EQ(r.status, 7) << argv[3];
  }
}

TEST(PocketsphinxFile, RatesTooLowForSpeechAreRefused) {
  // 28 kB whose header says 4 Hz: 58 minutes of audio to convert and
  // decode. The live converter takes no such rate either.
  TurtleModels models;
  TempDir dir;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};
  const std::string path = dir.path() + "/slow.wav";
  const auto sox = run({"/usr/bin/sox", "-n", "-r", "4", "-c", "1", "-b", "16", path, "trim", "0", "3500"});
  ASSERT_EQ(sox.status, 0) << sox.err;
  ASSERT_LT(fs::file_size(path), 30000u);
  auto r = run({binary("tolvo-stt"), path}, "", env);
  EXPECT_EQ(r.out, "{\"code\":\"7\",\"message\":\"transcription failed: the audio's sample rate of 4 Hz "
                   "is below 1000 Hz\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 7);
  r = run({binary("tolvo-stt"), "--stdin", "--rate", "999"}, std::string(2000, '\x01'), env);
  EXPECT_EQ(r.out, "{\"code\":\"7\",\"message\":\"cannot create converter\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 7);
}

TEST(PocketsphinxModels, LocalesComeFromTheModelsFolder) {
  TurtleModels models;
  const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}};
  auto r = run({binary("tolvo-stt"), "--status", "--locale", "en-GB"}, "", env);
  ASSERT_EQ(r.status, 0);
  const json status = json::parse(r.out);
  EXPECT_EQ(status["resolvedLocale"], "en-US");
  EXPECT_EQ(status["requestedLocale"], "en-GB");
  EXPECT_EQ(status["supportedLocales"], "en-US");
  EXPECT_EQ(status["installedLocales"], "en-US");
  EXPECT_EQ(status["assetStatus"], "installed");  // the en-US model serves en-GB
  EXPECT_EQ(status["bestFormat"], "16000.0Hz/1ch");
  EXPECT_EQ(status["compatibleFormats"], "16000.0Hz/1ch");
  EXPECT_EQ(status["sfAuthStatus"], "3");
  EXPECT_EQ(status["speechTranscriberAvailable"], "true");
  EXPECT_FALSE(status["os"].get<std::string>().empty());

  r = run({binary("tolvo-stt"), "--status", "--locale", "fr-FR"}, "", env);
  EXPECT_EQ(json::parse(r.out)["resolvedLocale"], "");
  EXPECT_EQ(json::parse(r.out)["assetStatus"], "unsupported");
  EXPECT_EQ(json::parse(r.out)["bestFormat"], "");
  EXPECT_EQ(json::parse(r.out)["sfOnDevice"], "false");

  for (const char* request : {"en", "en-GB", "en_US"}) {
    r = run({binary("tolvo-stt"), "--ensure-model", "--no-download", "--locale", request}, "", env);
    EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n") << request;
  }
  r = run({binary("tolvo-stt"), "--ensure-model", "--locale", "de-DE"}, "", env);
  EXPECT_EQ(r.out, "{\"code\":\"4\",\"message\":\"locale de-DE not supported; supported: "
                   "[\\\"en-US\\\"]\",\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 4);

  TempDir nothing;
  TempDir dir;
  r = run({binary("tolvo-stt"), goForwardWav(dir)}, "", {{"TOLVO_STT_MODELS", nothing.path()}});
  EXPECT_EQ(r.out, "{\"code\":\"4\",\"message\":\"locale en-US not supported; supported: []\","
                   "\"type\":\"error\"}\n");
  EXPECT_EQ(r.status, 4);
}

// A model folder like Debian's, its files copied from the real model, with
// `damage` done to the copy.
std::string damagedModel(const TempDir& models, const std::function<void(const fs::path&)>& damage) {
  const fs::path folder = fs::path(models.path()) / "en-us";
  fs::create_directories(folder / "acoustic");
  for (const auto& entry : fs::directory_iterator(kModel + "/en-us"))
    fs::copy_file(entry.path(), folder / "acoustic" / entry.path().filename());
  fs::create_symlink(kTestData + "/turtle.lm.bin", folder / "turtle.lm.bin");
  fs::create_symlink(kTestData + "/turtle.dic", folder / "turtle.dict");
  damage(folder);
  return folder.string();
}

void truncate(const fs::path& file, uintmax_t size) { fs::resize_file(file, size); }

void cutSenoneTableToHalf(const fs::path& folder) {
  const fs::path table = folder / "acoustic" / "sendump";
  truncate(table, fs::file_size(table) / 2);
}

void replaceDictionary(const fs::path& folder, const std::string& bytes) {
  fs::remove(folder / "turtle.dict");
  std::ofstream(folder / "turtle.dict", std::ios::binary) << bytes;
}

std::string randomBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 12345;
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(PocketsphinxModels, ADamagedModelGivesEachModeItsFailureLine) {
  TempDir audio;
  const std::string wav = goForwardWav(audio);
  // The library exits on a model definition it cannot parse and crashes on
  // one cut short; either way every mode writes its own line and status.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"mdef cut to 2000 bytes", [](const fs::path& f) { truncate(f / "acoustic" / "mdef", 2000); }},
      {"empty model files",
       [](const fs::path& f) {
         for (const auto& entry : fs::directory_iterator(f / "acoustic")) truncate(entry.path(), 0);
       }},
      {"means missing", [](const fs::path& f) { fs::remove(f / "acoustic" / "means"); }},
      // A FIFO that nobody writes would block the library for good.
      {"mdef a FIFO",
       [](const fs::path& f) {
         fs::remove(f / "acoustic" / "mdef");
         if (::mkfifo((f / "acoustic" / "mdef").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
       }},
      {"language model not one",
       [](const fs::path& f) {
         fs::remove(f / "turtle.lm.bin");
         std::ofstream(f / "turtle.lm.bin") << "not a language model\n";
       }},
      // The library reads these without noticing: a senone table cut short
      // crashes the decoder now and then and gives words at random
      // otherwise; a dictionary without a word loads and hears nothing.
      {"sendump cut to half", cutSenoneTableToHalf},
      {"dictionary empty", [](const fs::path& f) { replaceDictionary(f, ""); }},
      {"dictionary of random bytes", [](const fs::path& f) { replaceDictionary(f, randomBytes(100000)); }},
  };
  struct Mode {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string prefix;
  };
  const std::vector<Mode> modes = {
      {{wav}, "", 7, "transcription failed: "},
      {{"--stdin"}, std::string(32000, '\0'), 7, "stream failed: "},
      {{"--serve"}, wav + "\n", 5, "warm-up failed: "},
      {{"--legacy", wav}, "", 7, "recognition failed: "},
  };
  for (const auto& [name, damage] : damages) {
    TempDir models;
    std::string folderText = damagedModel(models, damage);
    for (size_t at = 0; (at = folderText.find('/', at)) != std::string::npos; at += 2)
      folderText.replace(at, 1, "\\/");
    for (const auto& mode : modes) {
      std::vector<std::string> argv = {binary("tolvo-stt")};
      argv.insert(argv.end(), mode.args.begin(), mode.args.end());
      const auto r = run(argv, mode.input, {{"TOLVO_STT_MODELS", models.path()}});
      EXPECT_EQ(r.out, "{\"code\":\"" + std::to_string(mode.code) + "\",\"message\":\"" +
                           mode.prefix + "cannot load the speech model in " + folderText +
                           "\",\"type\":\"error\"}\n")
          << name << " " << mode.args[0];
      EXPECT_EQ(r.status, mode.code) << name << " " << mode.args[0];
    }
  }
}

TEST(PocketsphinxModels, AModelThatDoesNotLoadIsNotInstalled) {
  // What the library reads without noticing, and what it fails on itself.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"sendump cut to half", cutSenoneTableToHalf},
      {"dictionary empty", [](const fs::path& f) { replaceDictionary(f, ""); }},
      {"dictionary of random bytes", [](const fs::path& f) { replaceDictionary(f, randomBytes(100000)); }},
      {"means missing", [](const fs::path& f) { fs::remove(f / "acoustic" / "means"); }},
      {"intact", [](const fs::path&) {}},
  };
  for (const auto& [name, damage] : damages) {
    TempDir models;
    TempDir cache;
    const std::string folder = damagedModel(models, damage);
    const bool intact = name == "intact";
    const EnvChanges env = {{"TOLVO_STT_MODELS", models.path()}, {"XDG_CACHE_HOME", cache.path()}};

    auto r = run({binary("tolvo-stt"), "--status"}, "", env);
    ASSERT_EQ(r.status, 0) << name << r.out;
    const json status = json::parse(r.out);
    EXPECT_EQ(status["assetStatus"], intact ? "installed" : "supported") << name;
    EXPECT_EQ(status["installedLocales"], intact ? "en-US" : "") << name;
    EXPECT_EQ(status["supportedLocales"], "en-US") << name;
    EXPECT_EQ(status["bestFormat"], intact ? "16000.0Hz/1ch" : "") << name;

    r = run({binary("tolvo-stt"), "--ensure-model"}, "", env);
    if (intact) {
      EXPECT_EQ(r.out, "{\"locale\":\"en-US\",\"type\":\"ready\"}\n");
      EXPECT_EQ(r.status, 0);
    } else {
      // A copy in a folder of its own: no package to reinstall.
      ASSERT_EQ(r.status, 5) << name << r.out;
      const std::string message = json::parse(r.out)["message"];
      EXPECT_EQ(message.rfind("model install failed: the speech model in " + folder + " is damaged (", 0), 0u)
          << name << ": " << message;
      EXPECT_TRUE(message.ends_with("); replace its files")) << message;
      r = run({binary("tolvo-stt"), "--ensure-model", "--no-download"}, "", env);
      EXPECT_EQ(r.out, "{\"code\":\"5\",\"message\":\"model not installed (status=supported)\","
                       "\"type\":\"error\"}\n");
      EXPECT_EQ(r.status, 5);
    }

    r = run({binary("tolvo-helper"), "probe-speech"}, "", env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(r.out)["available"], intact) << name << r.out;
  }
}

TEST(PocketsphinxModels, ADecoderThatCrashesOnTheAudioGetsTheModesLine) {
  TempDir audio;
  const std::string wav = goForwardWav(audio);
  TurtleModels models;
  std::string folder = models.path() + "/en-us";
  for (size_t at = 0; (at = folder.find('/', at)) != std::string::npos; at += 2) folder.replace(at, 1, "\\/");
  const std::string crashed =
      "the speech decoder crashed on this audio; the speech model in " + folder + " may be damaged";
  std::string wavText = wav;
  for (size_t at = 0; (at = wavText.find('/', at)) != std::string::npos; at += 2) wavText.replace(at, 1, "\\/");
  struct Mode {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const std::vector<Mode> modes = {
      {{wav}, "", "{\"code\":\"7\",\"message\":\"transcription failed: " + crashed + "\",\"type\":\"error\"}\n"},
      {{"--stdin"}, std::string(64000, '\x01'),
       "{\"code\":\"7\",\"message\":\"stream failed: " + crashed + "\",\"type\":\"error\"}\n"},
      {{"--legacy", wav}, "",
       "{\"code\":\"7\",\"message\":\"recognition failed: " + crashed + "\",\"type\":\"error\"}\n"},
      // The file's own answer, then the end of the process.
      {{"--serve"}, wav + "\n" + wav + "\n",
       "{\"locale\":\"en-US\",\"type\":\"ready\"}\n{\"message\":\"" + crashed + "\",\"path\":\"" + wavText +
           "\",\"type\":\"error\"}\n"},
  };
  for (const auto& mode : modes) {
    std::vector<std::string> argv = {binary("tolvo-stt")};
    argv.insert(argv.end(), mode.args.begin(), mode.args.end());
    const auto r = run(argv, mode.input,
                       {{"TOLVO_STT_MODELS", models.path()}, {"LD_PRELOAD", TOLVO_CRASH_IN_DECODE}});
    EXPECT_EQ(r.out, mode.out) << mode.args[0];
    EXPECT_EQ(r.status, 7) << mode.args[0];
  }
}

// pocketsphinx's own decoder on the same file and model.
std::string continuousHypothesis(const std::string& wav) {
  const auto r = run({"/usr/bin/pocketsphinx_continuous", "-infile", wav, "-hmm", kModel + "/en-us",
                      "-lm", kModel + "/en-us.lm.bin", "-dict", kModel + "/cmudict-en-us.dict",
                      "-logfn", "/dev/null"},
                     "", {}, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text;
  for (const auto& w : words(r.out)) text += w + " ";
  return text;
}

TEST(PocketsphinxServe, LibriVoxAtLeastAsAccurateAsPocketsphinxWithOneModelLoad) {
  ASSERT_EQ(tolvo::test::libriVoxTranscriptions().size(), kLibriVox.size());
  tolvo::test::Child child({binary("tolvo-stt"), "--serve"},
                           {{"TOLVO_DEBUG", "1"}, {"TOLVO_STT_MODELS", std::nullopt}});
  ASSERT_EQ(child.readLine(std::chrono::seconds(60)), "{\"locale\":\"en-US\",\"type\":\"ready\"}");
  const std::string missing = "/nonexistent/recording.wav";
  for (size_t i = 0; i < kLibriVox.size(); ++i) {
    child.write(libriVox(kLibriVox[i]) + "\n");
    if (i == 1) child.write(missing + "\n");
  }
  child.closeStdin();

  size_t ours = 0, theirs = 0, total = 0;
  for (size_t i = 0; i < kLibriVox.size(); ++i) {
    const auto line = child.readLine(std::chrono::seconds(120));
    ASSERT_TRUE(line);
    const json result = json::parse(*line);
    EXPECT_EQ(result["path"], libriVox(kLibriVox[i]));
    SF_INFO info{};
    SNDFILE* f = sf_open(libriVox(kLibriVox[i]).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    expectWellFormed(result, static_cast<double>(info.frames) / info.samplerate);
    const auto ref = tolvo::test::libriVoxTranscription(kLibriVox[i]);
    ours += wordErrors(ref, words(result["text"]));
    theirs += wordErrors(ref, words(continuousHypothesis(libriVox(kLibriVox[i]))));
    total += ref.size();
    if (i == 1) {
      const auto error = child.readLine(std::chrono::seconds(30));
      ASSERT_TRUE(error);
      const json e = json::parse(*error);
      EXPECT_EQ(e["type"], "error");
      EXPECT_EQ(e["path"], missing);
      EXPECT_FALSE(e.contains("code"));
      EXPECT_NE(e["message"].get<std::string>().find(missing), std::string::npos);
    }
  }
  EXPECT_EQ(child.readLine(std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  const std::string err = child.errSoFar();
  size_t loads = 0;
  for (size_t at = 0; (at = err.find("loading speech model", at)) != std::string::npos; ++at) ++loads;
  EXPECT_EQ(loads, 1u) << err;

  std::cout << "word errors: tolvo-stt " << ours << ", pocketsphinx_continuous " << theirs
            << ", of " << total << " words\n";
  EXPECT_LE(ours, theirs);
  // Batch normalisation over each whole recording: about 28 % here.
  EXPECT_LT(static_cast<double>(ours) / total, 0.35);
}

// The samples of the testdata's "go forward ten meters" (16 kHz, 16-bit).
std::vector<int16_t> goForwardSamples() {
  std::ifstream in(kTestData + "/goforward.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(PocketsphinxFile, LongFileIsCutWithNothingLostAndTimesOfTheFile) {
  // 22 times the phrase with half a second of quiet noise after each: 72 s,
  // longer than one utterance, so it is cut between two of them.
  TurtleModels models;
  TempDir dir;
  const auto phrase = goForwardSamples();
  ASSERT_GT(phrase.size(), 40000u);
  const size_t copies = 22;
  const size_t period = phrase.size() + 8000;
  std::vector<int16_t> audio;
  unsigned seed = 1;
  for (size_t k = 0; k < copies; ++k) {
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    for (int i = 0; i < 8000; ++i) {
      seed = seed * 1103515245u + 12345u;
      audio.push_back(static_cast<int16_t>(static_cast<int>((seed >> 16) % 21) - 10));
    }
  }
  const std::string path = dir.path() + "/long.wav";
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr);
  sf_writef_short(out, audio.data(), static_cast<sf_count_t>(audio.size()));
  sf_close(out);

  const auto r = run({binary("tolvo-stt"), path}, "", {{"TOLVO_STT_MODELS", models.path()}},
                     std::chrono::seconds(120));
  const json result = resultOf(r);
  expectWellFormed(result, audio.size() / 16000.0);
  std::string expected;
  for (size_t k = 0; k < copies; ++k) expected += (k ? " " : "") + std::string("go forward ten meters");
  EXPECT_EQ(result["text"], expected);
  // Every word lies in the time of its own copy of the phrase: the times
  // count from the start of the file across the cut, and the pauses inside
  // an utterance count too.
  const auto& segments = result["segments"];
  ASSERT_EQ(segments.size(), 4 * copies);
  for (size_t i = 0; i < segments.size(); ++i) {
    const double copyStart = static_cast<double>((i / 4) * period) / 16000.0;
    EXPECT_GE(segments[i]["start"].get<double>(), copyStart) << segments[i];
    EXPECT_LE(segments[i]["end"].get<double>(), copyStart + phrase.size() / 16000.0 + 0.05)
        << segments[i];
  }
  // The legacy recognizer joins the same utterances into one text.
  const json legacy = resultOf(run({binary("tolvo-stt"), "--legacy", path}, "",
                                   {{"TOLVO_STT_MODELS", models.path()}}, std::chrono::seconds(120)));
  EXPECT_EQ(legacy["text"], expected);
  EXPECT_EQ(legacy["segments"].size(), 4 * copies);
}

TEST(PocketsphinxServe, EachFileGetsItsFileModeResultInAnyOrder) {
  const std::vector<std::string> files = {libriVox("0870"), libriVox("0880"), libriVox("0930")};
  const EnvChanges env = {{"TOLVO_STT_MODELS", std::nullopt}};
  auto withoutWall = [](json line) {
    line.erase("wallSeconds");
    line.erase("path");
    return line;
  };
  std::map<std::string, json> fileMode;
  for (const auto& path : files) fileMode[path] = withoutWall(resultOf(run({binary("tolvo-stt"), path}, "", env)));

  const std::vector<std::vector<size_t>> orders = {{0, 1, 2, 0}, {2, 2, 1, 0}};
  for (const auto& order : orders) {
    std::string input;
    for (size_t i : order) input += files[i] + "\n";
    const auto r = run({binary("tolvo-stt"), "--serve"}, input, env, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "{\"locale\":\"en-US\",\"type\":\"ready\"}");
    for (size_t i : order) {
      ASSERT_TRUE(std::getline(lines, line)) << r.out;
      const json result = json::parse(line);
      EXPECT_EQ(result["path"], files[i]);
      EXPECT_EQ(withoutWall(result), fileMode[files[i]]) << "order " << order[0] << order[1] << order[2];
    }
  }
}

TEST(PocketsphinxFile, FileModeLoadsTheModelOncePerProcess) {
  const auto r = run({binary("tolvo-stt"), libriVox("0930")}, "",
                     {{"TOLVO_DEBUG", "1"}, {"TOLVO_STT_MODELS", std::nullopt}});
  const json result = resultOf(r);
  EXPECT_EQ(result["text"], "he might even have been made the amiable himself");
  EXPECT_EQ(r.err.find("loading speech model en-US from " + kModel), 0u) << r.err;
  EXPECT_EQ(r.err.find("loading speech model", 1), std::string::npos) << r.err;
}

}  // namespace

namespace hostile {

// Each kind of file that passes the existence test but is no audio file.
std::vector<std::pair<std::string, std::string>> nonRegularFiles(const TempDir& dir) {
  const std::string fifo = dir.path() + "/fifo.wav";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  return {{fifo, "it is not a regular file"},
          {"/dev/zero", "it is not a regular file"},
          {dir.path(), "it is a directory"}};
}

std::string escaped(std::string text) {
  for (size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\/");
  return text;
}

TEST(PocketsphinxPaths, OnlyRegularFilesAreReadInFileAndServeMode) {
  TempDir dir;
  const std::string wav = goForwardWav(dir);
  const auto files = nonRegularFiles(dir);
  // A FIFO without a writer, a device that never ends: nothing may block.
  for (const auto& [path, reason] : files) {
    const auto r = run({binary("tolvo-stt"), path}, "", {}, std::chrono::seconds(60));
    EXPECT_FALSE(r.timedOut) << path;
    EXPECT_EQ(r.out, "{\"code\":\"7\",\"message\":\"transcription failed: cannot open " +
                         escaped(path) + " as audio: " + reason + "\",\"type\":\"error\"}\n");
    EXPECT_EQ(r.status, 7);
  }
  tolvo::test::Child serve({binary("tolvo-stt"), "--serve"});
  ASSERT_EQ(serve.readLine(std::chrono::seconds(60)), "{\"locale\":\"en-US\",\"type\":\"ready\"}");
  for (const auto& [path, reason] : files) {
    serve.write(path + "\n");
    EXPECT_EQ(serve.readLine(std::chrono::seconds(60)),
              "{\"message\":\"cannot open " + escaped(path) + " as audio: " + reason +
                  "\",\"path\":\"" + escaped(path) + "\",\"type\":\"error\"}");
  }
  serve.write(wav + "\n");
  const auto line = serve.readLine(std::chrono::seconds(60));
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["text"], "go forward ten meters");
}

TEST(PocketsphinxServe, OverlongPathLinesGetABoundedErrorLine) {
  TempDir dir;
  const std::string wav = goForwardWav(dir);
  tolvo::test::Child serve({binary("tolvo-stt"), "--serve"});
  ASSERT_EQ(serve.readLine(std::chrono::seconds(60)), "{\"locale\":\"en-US\",\"type\":\"ready\"}");
  // Just too long for a path, far too long for any, and one whose cut falls
  // inside a two-byte character.
  const std::vector<std::string> lines = {std::string(PATH_MAX, 'a'), std::string(20 << 20, 'b'),
                                          "c" + std::string(3 * PATH_MAX, '\xc3')};
  const std::vector<std::string> shown = {std::string(256, 'a'), std::string(256, 'b'),
                                          "c" + std::string(254, '\xc3')};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (i == 2)
      for (size_t at = 2; at < line.size(); at += 2) line[at] = '\xa9';  // "é" after "c"
    serve.write(line + "\n");
    const auto answer = serve.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(answer) << i;
    const json error = json::parse(*answer);
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["message"], "cannot open the file: File name too long");
    std::string expected = shown[i];
    if (i == 2) {
      expected = "c";
      while (expected.size() + 2 <= 256) expected += "\xc3\xa9";
    }
    EXPECT_EQ(error["path"], expected + "\u2026") << i;
  }
  // The reader is back at a line start: the next path is served.
  serve.write(wav + "\n");
  const auto line = serve.readLine(std::chrono::seconds(60));
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["path"], wav);
}

}  // namespace hostile

namespace kept {

// The cut dictionaries kept in `cache` (beside them are the stamps of
// loads, "loaded-...").
std::vector<fs::path> keptCuts(const std::string& cache) {
  std::vector<fs::path> cuts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cache + "/tolvo", ec))
    if (entry.path().filename().string().rfind("dictionary-", 0) == 0) cuts.push_back(entry.path());
  return cuts;
}

TEST(PocketsphinxModels, TheCutDictionaryIsKeptAndAPartOneIsNotRead) {
  TempDir cache;
  const std::string wav = libriVox(kLibriVox[0]);
  const EnvChanges env = {{"XDG_CACHE_HOME", cache.path()}, {"TOLVO_STT_MODELS", std::nullopt}};
  const auto textOf = [&] {
    const auto r = run({binary("tolvo-stt"), wav}, "", env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out)["segments"].dump();
  };
  const std::string first = textOf();
  auto cuts = keptCuts(cache.path());
  ASSERT_EQ(cuts.size(), 1u);
  const auto size = fs::file_size(cuts[0]);
  EXPECT_EQ(textOf(), first);
  // A cut written only in part (its size no longer the one in its name) is
  // cut again, not read.
  fs::resize_file(cuts[0], size / 2);
  EXPECT_EQ(textOf(), first);
  cuts = keptCuts(cache.path());
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(fs::file_size(cuts[0]), size);
}

}  // namespace kept
