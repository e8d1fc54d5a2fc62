// Which engine the speech checks use: TOLVO_STT_ENGINE when it names one,
// else the server of TOLVO_STT_URL, else the neural recognizer when its
// model is installed, else pocketsphinx; whether the model is installed is
// looked at only when the choice depends on it.

#include "helper/speech/engine_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace tolvo::helper {
namespace {

using Kind = SpeechEngineKind;

TEST(SpeechNeuralChoice, FollowsTheEnvironmentThenTheInstalledModel) {
  struct Case {
    std::optional<std::string> engine;
    std::optional<std::string> url;
    bool installed;
    SpeechEngineChoice choice;
    bool looksAtTheModel;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, {Kind::whisper, ""}, true},
      {std::nullopt, std::nullopt, false, {Kind::pocketsphinx, ""}, true},
      {"", "", false, {Kind::pocketsphinx, ""}, true},
      {std::nullopt, "http://127.0.0.1:8178/v1", true, {Kind::server, ""}, false},
      {"pocketsphinx", std::nullopt, true, {Kind::pocketsphinx, ""}, false},
      {"whisper", std::nullopt, false, {Kind::whisper, ""}, false},
      {"whisper", "http://127.0.0.1:8178/v1", false, {Kind::whisper, ""}, false},
      {"server", std::nullopt, true, {Kind::server, ""}, false},
      {"Whisper", std::nullopt, true, {Kind::unknown, "Whisper"}, false},
      {"vosk", std::nullopt, true, {Kind::unknown, "vosk"}, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> variables;
    if (c.engine) variables["TOLVO_STT_ENGINE"] = *c.engine;
    if (c.url) variables["TOLVO_STT_URL"] = *c.url;
    int looks = 0;
    const SpeechEngineChoice choice = chooseSpeechEngine(
        [&](const char* name) -> const char* {
          const auto it = variables.find(name);
          return it == variables.end() ? nullptr : it->second.c_str();
        },
        [&] {
          ++looks;
          return c.installed;
        });
    const std::string label = c.engine.value_or("(unset)") + " / " + c.url.value_or("(unset)");
    EXPECT_EQ(choice, c.choice) << label;
    EXPECT_EQ(looks, c.looksAtTheModel ? 1 : 0) << label;
  }
}

}  // namespace
}  // namespace tolvo::helper
