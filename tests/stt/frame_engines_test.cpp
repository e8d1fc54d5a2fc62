// The choice of tolvo-stt's engine from its environment, the words of an
// utterance engine as attributed text, and the neural engine's languages
// and their locales.

#include "speech/languages.h"
#include "speech/neural_engine.h"
#include "stt/frame/engine_choice.h"
#include "stt/frame/linux_utterance_engine.h"
#include "stt/frame/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace tolvo::stt {
namespace {

TEST(EngineChoice, TheVariablesNameTheEngineOrTheProblem) {
  using Env = std::optional<std::string>;
  struct Case {
    Env engine, url;
    std::variant<EngineKind, std::string> want;
  };
  const std::string noUrl = "TOLVO_STT_ENGINE=server needs TOLVO_STT_URL, the server's API base";
  const Case cases[] = {
      {std::nullopt, std::nullopt, EngineKind::whisper},
      {std::nullopt, "", EngineKind::whisper},
      {"", "http://127.0.0.1:8178/v1", EngineKind::server},
      {std::nullopt, "http://127.0.0.1:8178/v1", EngineKind::server},
      {"whisper", "http://127.0.0.1:8178/v1", EngineKind::whisper},
      {"pocketsphinx", "http://127.0.0.1:8178/v1", EngineKind::pocketsphinx},
      {"pocketsphinx", std::nullopt, EngineKind::pocketsphinx},
      {"server", "http://127.0.0.1:8178/v1", EngineKind::server},
      {"server", std::nullopt, noUrl},
      {"server", "", noUrl},
      {"Whisper", std::nullopt, "unknown TOLVO_STT_ENGINE Whisper (whisper, pocketsphinx or server)"},
      {"sphinx", std::nullopt, "unknown TOLVO_STT_ENGINE sphinx (whisper, pocketsphinx or server)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine.value_or("(unset)") + " / " + c.url.value_or("(unset)"));
    EXPECT_EQ(chooseEngine(c.engine, c.url), c.want);
  }
}

speech::TimedWord word(std::string text, double start, double end, double confidence = 0.5) {
  return speech::TimedWord{std::move(text), start, end, confidence};
}

TEST(UtteranceText, WordsBecomeTimedRunsWithTheirOwnSeparators) {
  struct Expect {
    std::string text;
    bool timed;
  };
  struct Case {
    const char* name;
    speech::Transcription in;
    std::vector<Expect> want;
  };
  const Case cases[] = {
      {"leading spaces separate; the first one is dropped",
       {"en", " Hello, world.", {word(" Hello,", 0, 0.5), word(" world.", 0.5, 1.0)}},
       {{"Hello,", true}, {" ", false}, {"world.", true}}},
      {"words without spaces are joined as written",
       {"zh", "你好世界", {word("你好", 0, 0.4), word("世界", 0.4, 0.9)}},
       {{"你好", true}, {"世界", true}}},
      {"blank words are skipped, trailing blanks trimmed",
       {"en", "a b", {word(" a  ", 0, 0.1), word("  ", 0.1, 0.2), word("\tb", 0.2, 0.3)}},
       {{"a", true}, {"\t", false}, {"b", true}}},
      {"text without words is one run without times",
       {"en", "just text", {}},
       {{"just text", false}}},
      {"nothing", {"", "", {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AttributedText got = attributedText(c.in);
    ASSERT_EQ(got.runs.size(), c.want.size()) << got.plain();
    for (size_t i = 0; i < got.runs.size(); ++i) {
      EXPECT_EQ(got.runs[i].text, c.want[i].text);
      EXPECT_EQ(got.runs[i].audioTimeRange.has_value(), c.want[i].timed);
      EXPECT_EQ(got.runs[i].confidence.has_value(), c.want[i].timed);
    }
  }
  // Times and confidence carried; an end before the start is no negative span.
  const AttributedText got = attributedText({"en", "x", {word("x", 2.0, 1.5, 0.25)}});
  ASSERT_EQ(got.runs.size(), 1u);
  EXPECT_EQ(got.runs[0].audioTimeRange->start, 2.0);
  EXPECT_EQ(got.runs[0].audioTimeRange->duration, 0.0);
  EXPECT_EQ(got.runs[0].confidence, 0.25);
}

TEST(NeuralLanguages, EveryLanguageHasOneLocaleThatLeadsBackToIt) {
  const auto& codes = speech::whisperLanguages();
  ASSERT_EQ(codes.size(), 99u);
  EXPECT_EQ(codes.front(), "en");
  EXPECT_EQ(codes.back(), "su");
  std::set<std::string> locales;
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    const auto locale = speech::localeOfLanguage(code);
    ASSERT_TRUE(locale);
    // The program reads the locale with ICU: its BCP-47 form stays as the
    // table writes it, and its language names the model's language again.
    const Locale parsed(*locale);
    EXPECT_EQ(parsed.bcp47(), *locale);
    EXPECT_EQ(speech::modelLanguageOf(parsed.language()), code);
    EXPECT_FALSE(parsed.region().empty());
    locales.insert(*locale);
  }
  EXPECT_EQ(locales.size(), codes.size());
}

TEST(NeuralLanguages, OtherSpellingsOfALanguageFindTheModelsCode) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"nb", "no"}, {"jv", "jw"}, {"fil", "tl"}, {"iw", "he"}, {"de", "de"},
      {"haw", "haw"}, {"yue", "yue"}, {"jw", std::nullopt}, {"xx", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [iso, code] : cases) EXPECT_EQ(speech::modelLanguageOf(iso), code) << iso;
  // As requests reach the engine: ICU's reading of the host's identifier.
  for (const char* request : {"nb-NO", "nb_NO", "jv", "fil-PH", "he-IL", "pt-PT", "zh-Hant-TW"}) {
    SCOPED_TRACE(request);
    EXPECT_TRUE(speech::modelLanguageOf(Locale(request).language())) << Locale(request).language();
  }
}

TEST(NeuralModelName, TheEnvironmentNamesTheModelAndTheStallLimit) {
  ::unsetenv("TOLVO_STT_MODEL");
  ::unsetenv("HF_HUB_DOWNLOAD_TIMEOUT");
  auto model = speech::NeuralModel::fromEnvironment();
  EXPECT_EQ(model.name, "openai/whisper-base");
  EXPECT_EQ(model.model.repo, "openai/whisper-base");
  EXPECT_FALSE(model.englishOnly());
  // Serve mode has no watchdog: a download that receives nothing ends.
  EXPECT_EQ(model.settings.stallTimeoutSeconds, 30);

  ::setenv("TOLVO_STT_MODEL", "/models/whisper-tiny.en/", 1);
  ::setenv("HF_HUB_DOWNLOAD_TIMEOUT", "7", 1);
  model = speech::NeuralModel::fromEnvironment();
  EXPECT_TRUE(model.model.isFolder());
  EXPECT_TRUE(model.englishOnly());
  EXPECT_EQ(model.settings.stallTimeoutSeconds, 7);
  ::setenv("TOLVO_STT_MODEL", "", 1);
  EXPECT_EQ(speech::NeuralModel::fromEnvironment().name, "openai/whisper-base");
  ::unsetenv("TOLVO_STT_MODEL");
  ::unsetenv("HF_HUB_DOWNLOAD_TIMEOUT");
}

}  // namespace
}  // namespace tolvo::stt
