// tolvo-stt on damaged neural model folders: a cut model.safetensors, a
// tensor of the wrong shape, a config.json that does not match the
// weights, a weights file that is none. Each mode ends with its own code
// and prefix and a reason, never a crash; the status report still answers.

#include "tests/stt/neural_support.h"

#include <functional>

namespace tolvo::stt::neural_test {
namespace {

using namespace std::chrono_literals;
using tolvo::test::run;
using tolvo::test::TempDir;

constexpr const char* kSmallFiles[] = {"config.json",      "generation_config.json",
                                       "preprocessor_config.json", "vocab.json",
                                       "merges.txt",       "added_tokens.json"};
constexpr const char* kWeights = "model.safetensors";

// A model folder in `dir` with the fixture's small files copied, whose
// weights and configuration `damage` then spoils.
std::string damagedModel(const TempDir& dir, const std::string& name,
                         const std::function<void(const fs::path&)>& damage) {
  const fs::path folder = fs::path(dir.path()) / name;
  fs::create_directories(folder);
  for (const char* file : kSmallFiles) fs::copy_file(fs::path(tinyModel()) / file, folder / file);
  damage(folder);
  return folder.string();
}

std::string weights() { return readFile((fs::path(tinyModel()) / kWeights).string()); }

void replaceOnce(std::string& text, const std::string& from, const std::string& to, size_t at = 0) {
  const size_t found = text.find(from, at);
  if (found == std::string::npos) throw std::runtime_error("no " + from + " in the model's files");
  text.replace(found, from.size(), to);
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

std::vector<Damage> damages() {
  return {
      {"cut weights",
       [](const fs::path& folder) {
         writeFile((folder / kWeights).string(), weights().substr(0, 1 << 20));
       }},
      {"wrong shape",
       [](const fs::path& folder) {
         // The first feed-forward layer's matrix transposed in the header
         // (the same bytes, so every offset still holds).
         std::string bytes = weights();
         const size_t key = bytes.find("\"model.decoder.layers.0.fc1.weight\"");
         if (key == std::string::npos) throw std::runtime_error("no fc1 weight in the model");
         replaceOnce(bytes, "[1536,384]", "[384,1536]", key);
         writeFile((folder / kWeights).string(), bytes);
       }},
      {"config mismatch",
       [](const fs::path& folder) {
         std::string config = readFile((folder / "config.json").string());
         replaceOnce(config, "\"d_model\": 384", "\"d_model\": 768");
         writeFile((folder / "config.json").string(), config);
         fs::create_symlink(fs::canonical(fs::path(tinyModel()) / kWeights), folder / kWeights);
       }},
      {"not weights",
       [](const fs::path& folder) { writeFile((folder / kWeights).string(), "\x10\0\0\0\0\0\0\0{\"a\":"); }},
  };
}

TEST(NeuralDamagedModel, EachModeFailsWithItsCodeAndPrefixAndTheStatusStillAnswers) {
  const std::string speech = pcmOf(espeakClip("en"));
  struct Mode {
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* prefix;
  };
  const Mode modes[] = {
      {{espeakClip("en")}, "", 7, "transcription failed: "},
      {{"--stdin"}, speech, 7, "stream failed: "},
      {{"--serve"}, espeakClip("en") + "\n", 5, "warm-up failed: "},
  };
  TempDir dir;
  const auto all = damages();
  for (size_t i = 0; i < all.size(); ++i) {
    const Damage& damage = all[i];
    SCOPED_TRACE(damage.name);
    const std::string model = damagedModel(dir, "model-" + std::to_string(i), damage.apply);
    for (const auto& mode : modes) {
      SCOPED_TRACE(mode.args.front());
      std::vector<std::string> argv = {sttBinary()};
      argv.insert(argv.end(), mode.args.begin(), mode.args.end());
      const auto r = run(argv, mode.input, neuralEnv(model), 60s);
      EXPECT_EQ(r.status, mode.code) << r.out << r.err;
      const auto lines = jsonLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << "only the failure, no ready line or result: " << r.out;
      EXPECT_EQ(lines[0].value("code", ""), std::to_string(mode.code));
      const std::string message = lines[0].value("message", "");
      EXPECT_EQ(message.rfind(mode.prefix, 0), 0u) << message;
      EXPECT_NE(message.find(kWeights), std::string::npos) << "names the file at fault: " << message;
    }
    const auto status = run({sttBinary(), "--status"}, "", neuralEnv(model));
    EXPECT_EQ(status.status, 0) << status.out;
  }
}

}  // namespace
}  // namespace tolvo::stt::neural_test
