// tolvo-helper's probe-speech and speech on the neural recognizer, as the
// host sees them: openai/whisper-tiny from the whisper_tiny_model fixture,
// named by TOLVO_STT_MODEL as a local folder. Recognition of LibriVox
// speech, the choice between the neural model and pocketsphinx (a model
// that is not installed falls back without any network), the vocabulary as
// the decoder's prompt, and damaged model folders.

#include "tests/support/librivox.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/text_normalizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using tolvo::test::binary;
using tolvo::test::EnvChanges;
using tolvo::test::RunResult;
using tolvo::test::TempDir;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";
constexpr const char* kSox = "/usr/bin/sox";
constexpr const char* kEspeak = "/usr/bin/espeak-ng";

const std::string kReady =
    "{\"available\":true,\"onDevice\":true,\"reason\":\"On-device recognition ready\"}\n";
const std::string kNotAvailable =
    "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n";
const std::string kNoGerman =
    "{\"available\":false,\"reason\":\"Speech recognition does not support de-DE\"}\n";
const std::string kFailedRecognizer =
    "{\"error\":\"Speech recognizer is not available right now\"}\n";

// The fixture's model folder (a link to its snapshot in the build's hub
// cache).
fs::path tinyModel() {
  const char* folder = std::getenv("TOLVO_TEST_WHISPER_TINY");
  if (folder == nullptr || !fs::exists(fs::path(folder) / "config.json"))
    throw std::runtime_error(std::string("no whisper-tiny model at ") +
                             (folder ? folder : "(TOLVO_TEST_WHISPER_TINY unset)") +
                             ": the whisper_tiny_model fixture did not run");
  return folder;
}

void requirePath(const fs::path& path) {
  if (!fs::exists(path))
    throw std::runtime_error(path.string() + " is missing: run scripts/install-deps");
}

void runTool(const std::vector<std::string>& argv) {
  const auto r = tolvo::test::run(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// A loopback port that accepts connections and counts them: a program that
// tried the network would show up here.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections made so far (the kernel queues them without an accept).
  int connections() {
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(client);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

class SpeechNeuralProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = tinyModel();
    for (const auto& path : {kAcousticModel, kTestData / "turtle.lm.bin", fs::path(kSox)})
      requirePath(path);
    // pocketsphinx's fallback: Debian's acoustic model with the turtle
    // language model, English only, so that a German probe tells the
    // engines apart.
    const fs::path folder = fs::path(dir_.path()) / "pocketsphinx" / "en-us";
    fs::create_directories(folder);
    fs::create_directory_symlink(kAcousticModel, folder / "acoustic");
    fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dic");
    fs::create_symlink(kTestData / "turtle.lm.bin", folder / "en-us.lm.bin");
    fs::create_directories(cache());
  }

  std::string cache() const { return dir_.path() + "/hub-cache"; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The helper with only the engine's variables of `changes` (a private,
  // empty hub cache; no network for the hub).
  RunResult helper(const std::vector<std::string>& args, EnvChanges changes = {}) {
    EnvChanges env = {{"TOLVO_STT_ENGINE", std::nullopt},
                      {"TOLVO_STT_URL", std::nullopt},
                      {"TOLVO_STT_MODEL", model_.string()},
                      {"TOLVO_STT_MODELS", dir_.path() + "/pocketsphinx"},
                      {"TOLVO_DEBUG", std::nullopt},
                      {"HF_HOME", std::nullopt},
                      {"HF_HUB_CACHE", cache()},
                      {"HF_HUB_OFFLINE", "1"},
                      {"HF_ENDPOINT", "http://127.0.0.1:1"}};
    for (auto& [name, value] : changes) env[name] = value;
    std::vector<std::string> argv = {binary("tolvo-helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvo::test::run(argv, "", env, std::chrono::seconds(120));
  }

  // `text` spoken by espeak-ng as a 16 kHz WAV (dither with a fixed seed:
  // the same file in every run).
  std::string spoken(const std::string& name, const std::string& text) {
    requirePath(kEspeak);
    runTool({kEspeak, "-v", "en-us+klatt", "-w", path(name + "-raw.wav"), text});
    runTool({kSox, "-R", path(name + "-raw.wav"), "-r", "16000", "-b", "16", "-c", "1",
             path(name + ".wav"), "pad", "0.5", "0.5", "dither", "-s"});
    return path(name + ".wav");
  }

  std::string textOf(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    if (!answer.is_object() || answer.size() != 1 || !answer.contains("text") ||
        !answer["text"].is_string()) {
      ADD_FAILURE() << "not a text answer: " << r.out;
      return "";
    }
    return answer["text"].get<std::string>();
  }

  TempDir dir_;
  fs::path model_;
};

TEST_F(SpeechNeuralProcess, LibriVoxInCasedAndPunctuatedEnglish) {
  size_t errors = 0, total = 0;
  for (const std::string& number : tolvo::test::kLibriVoxNumbers) {
    const auto r = helper({"speech", "--file", tolvo::test::libriVoxWav(number), "--locale", "en-US"});
    EXPECT_EQ(r.err, "") << number;
    const std::string text = textOf(r);
    ASSERT_FALSE(text.empty()) << number;
    // Sentences as the model writes them, not the bare lower-case words of
    // pocketsphinx.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
    EXPECT_NE(std::string(".!?").find(text.back()), std::string::npos) << text;
    EXPECT_NE(text.front(), ' ') << text;
    const auto reference = tolvo::test::libriVoxTranscription(number);
    std::string said;
    for (const auto& word : reference) said += word + " ";
    errors += tolvo::test::englishNormalizer().wordErrors(said, text);
    total += reference.size();
  }
  // whisper-tiny misses a few of the 71 words (about 6 %); far more means
  // audio lost in reading or converting, or a wrong language.
  EXPECT_LE(static_cast<double>(errors) / static_cast<double>(total), 0.15)
      << errors << " of " << total;
  // The names of the book, as the model writes them.
  EXPECT_NE(textOf(helper({"speech", "--file", tolvo::test::libriVoxWav("0870")})).find("Mr. John Dashwood"),
            std::string::npos);
}

TEST_F(SpeechNeuralProcess, AnyFileIsBroughtTo16kHzMonoAndSilenceIsNoText) {
  // 44.1 kHz stereo FLAC of a recording, a file of no samples, and two
  // seconds of near-silence.
  runTool({kSox, tolvo::test::libriVoxWav("0880"), "-r", "44100", "-c", "2", path("man.flac")});
  runTool({kSox, "-n", "-r", "16000", "-c", "1", "-b", "16", path("empty.wav"), "trim", "0", "0"});
  runTool({kSox, "-R", "-n", "-r", "16000", "-c", "1", "-b", "16", path("quiet.wav"), "trim", "0", "2",
           "dither", "-s"});
  EXPECT_NE(textOf(helper({"speech", "--file", path("man.flac")})).find("ill-disposed young man"),
            std::string::npos);
  for (const char* name : {"empty.wav", "quiet.wav"}) {
    const auto r = helper({"speech", "--file", path(name)});
    EXPECT_EQ(r.out, "{\"text\":\"\"}\n") << name;
    EXPECT_EQ(r.status, 0) << name;
  }
}

TEST_F(SpeechNeuralProcess, ProbeUsesTheInstalledModelElsePocketsphinxWithoutTheNetwork) {
  // English is ready on both engines; German only on the neural model
  // (the pocketsphinx folder here is English only), so the German probe
  // says which engine answered.
  struct Case {
    const char* name;
    EnvChanges env;
    std::string german;
    std::string english;
  };
  CountingListener hub;
  const std::vector<Case> cases = {
      {"the fixture's folder", {}, kReady, kReady},
      {"a repository missing from the cache",
       {{"TOLVO_STT_MODEL", "openai/whisper-none-such"}},
       kNoGerman,
       kReady},
      {"a repository missing, the hub online at a port that counts connections",
       {{"TOLVO_STT_MODEL", "openai/whisper-none-such"},
        {"HF_HUB_OFFLINE", std::nullopt},
        {"HF_ENDPOINT", hub.url()}},
       kNoGerman,
       kReady},
      {"the default model, not in the empty cache",
       {{"TOLVO_STT_MODEL", std::nullopt}, {"HF_HUB_OFFLINE", std::nullopt}, {"HF_ENDPOINT", hub.url()}},
       kNoGerman,
       kReady},
      {"a folder that does not exist", {{"TOLVO_STT_MODEL", path("no-such-model")}}, kNoGerman, kReady},
      {"pocketsphinx asked for", {{"TOLVO_STT_ENGINE", "pocketsphinx"}}, kNoGerman, kReady},
      {"whisper asked for", {{"TOLVO_STT_ENGINE", "whisper"}}, kReady, kReady},
      {"whisper asked for, not installed",
       {{"TOLVO_STT_ENGINE", "whisper"}, {"TOLVO_STT_MODEL", "openai/whisper-none-such"}},
       kNotAvailable,
       kNotAvailable},
      {"an engine that does not exist", {{"TOLVO_STT_ENGINE", "vosk"}}, kNotAvailable, kNotAvailable},
      {"the server asked for, without a URL", {{"TOLVO_STT_ENGINE", "server"}}, kNotAvailable,
       kNotAvailable},
  };
  for (const Case& c : cases) {
    for (const auto& [locale, expected] : {std::pair{"de-DE", c.german}, std::pair{"en-US", c.english}}) {
      const auto r = helper({"probe-speech", "--locale", locale}, c.env);
      EXPECT_EQ(r.out, expected) << c.name << ", " << locale;
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  // The helper never downloads: nothing reached the hub, nothing was
  // written to the cache.
  EXPECT_EQ(hub.connections(), 0);
  EXPECT_TRUE(fs::is_empty(cache()));

  // The trace names the engine and why a model cannot be used.
  const auto traced = helper({"probe-speech"}, {{"TOLVO_DEBUG", "1"}});
  EXPECT_NE(traced.err.find("speech: engine whisper, model " + model_.string()), std::string::npos)
      << traced.err;
  const auto fallback = helper({"probe-speech"}, {{"TOLVO_DEBUG", "1"},
                                                  {"TOLVO_STT_MODEL", "openai/whisper-none-such"}});
  EXPECT_NE(fallback.err.find("speech: engine pocketsphinx (the neural model openai/whisper-none-such "
                              "is not installed)"),
            std::string::npos)
      << fallback.err;
  const auto missing = helper({"probe-speech"}, {{"TOLVO_DEBUG", "1"},
                                                 {"TOLVO_STT_ENGINE", "whisper"},
                                                 {"TOLVO_STT_MODEL", "openai/whisper-none-such"}});
  EXPECT_NE(missing.err.find("openai/whisper-none-such is not installed"), std::string::npos)
      << missing.err;
}

TEST_F(SpeechNeuralProcess, TheVocabularyIsTheDecodersPrompt) {
  // Names whisper-tiny spells otherwise ("Shivon Kalakzik", "Talvolta").
  struct Case {
    std::string text;
    std::string vocabulary;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Please send the report to Siobhan Kowalczyk before Friday.", "Siobhan Kowalczyk",
       "Siobhan Kowalczyk"},
      {"please send the report to tolvo today", " Tolvo ,, ", "Tolvo"},
      {"the pytorch model finished training overnight", "Grafana,PyTorch", "PyTorch"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string wav = spoken("said" + std::to_string(i), cases[i].text);
    const std::string plain = textOf(helper({"speech", "--file", wav}));
    const std::string biased = textOf(helper({"speech", "--file", wav, "--vocabulary", cases[i].vocabulary}));
    EXPECT_EQ(plain.find(cases[i].written), std::string::npos) << plain;
    EXPECT_NE(biased.find(cases[i].written), std::string::npos) << biased;
  }
  // The neural path needs no pronunciations: espeak-ng out of reach
  // changes nothing.
  const std::string wav = path("said0.wav");
  const auto withoutEspeak =
      helper({"speech", "--file", wav, "--vocabulary", "Siobhan Kowalczyk"}, {{"PATH", "/nonexistent"}});
  EXPECT_NE(textOf(withoutEspeak).find("Siobhan Kowalczyk"), std::string::npos) << withoutEspeak.out;
}

TEST_F(SpeechNeuralProcess, ADamagedModelIsNotAvailableAndNeverCrashes) {
  // Each damage in a copy of the model folder (the large weights linked,
  // or cut short), and the file the trace must name.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string named;
  };
  auto write = [](const fs::path& file, const std::string& bytes) {
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
  };
  const std::vector<Case> cases = {
      {"weights cut short",
       [&](const fs::path& folder) {
         std::ifstream in(model_ / "model.safetensors", std::ios::binary);
         std::string head(4096, '\0');
         in.read(head.data(), static_cast<std::streamsize>(head.size()));
         write(folder / "model.safetensors", head);
       },
       "model.safetensors"},
      {"weights empty", [&](const fs::path& folder) { write(folder / "model.safetensors", ""); },
       "model.safetensors"},
      {"configuration not JSON", [&](const fs::path& folder) { write(folder / "config.json", "{\"d_model\":"); },
       "config.json"},
      {"vocabulary of the wrong shape", [&](const fs::path& folder) { write(folder / "vocab.json", "[1,2,3]"); },
       "vocab.json"},
  };
  const std::string wav = tolvo::test::libriVoxWav("0880");
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = path("damaged" + std::to_string(i));
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(model_))
      fs::create_symlink(fs::canonical(entry.path()), folder / entry.path().filename());
    cases[i].damage(folder);
    const EnvChanges env = {{"TOLVO_STT_MODEL", folder.string()}};
    const auto probe = helper({"probe-speech"}, env);
    EXPECT_EQ(probe.out, kNotAvailable) << cases[i].name;
    EXPECT_EQ(probe.status, 0) << cases[i].name;
    const auto heard = helper({"speech", "--file", wav}, env);
    EXPECT_EQ(heard.out, kFailedRecognizer) << cases[i].name;
    EXPECT_EQ(heard.status, 1) << cases[i].name << ": " << heard.err;
    EXPECT_EQ(heard.err, "") << cases[i].name;
    EnvChanges traced = env;
    traced["TOLVO_DEBUG"] = "1";
    const auto why = helper({"probe-speech"}, traced);
    EXPECT_NE(why.err.find("cannot be used: "), std::string::npos) << cases[i].name << ": " << why.err;
    EXPECT_NE(why.err.find(cases[i].named), std::string::npos) << cases[i].name << ": " << why.err;
  }
}

}  // namespace
