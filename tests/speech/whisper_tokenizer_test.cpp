// The byte-level BPE tokenizer (on a small vocabulary that shows the merge
// order, and on whisper-tiny's against the reference's token ids) and the
// generation settings read from generation_config.json.

#include "speech/whisper/generation.h"
#include "speech/whisper/tokenizer.h"
#include "tests/speech/whisper_test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace tolvo::speech::whisper {
namespace {

using test::readGolden;
using test::tinyFolder;

constexpr int kTinyVocabulary = 51865;

const Tokenizer& tinyTokenizer() {
  static const Tokenizer tokenizer = [] {
    auto loaded = Tokenizer::load(tinyFolder(), kTinyVocabulary);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().text);
    return loaded.ok() ? std::move(*loaded) : *Tokenizer::fromText("{\"a\":0}", "", "{}", 1);
  }();
  return tokenizer;
}

// "Ġ" is the byte table's character for a space.
constexpr const char* kSmallVocab =
    R"({"a":0,"b":1,"c":2,"Ġ":3,"ab":4,"bc":5,"Ġa":6,"Ġab":7,"abc":8,"'":9,"s":10,"'s":11,)"
    R"("1":12,"2":13,"12":14,"!":15,"<|endoftext|>":16})";
constexpr const char* kSmallAdded = R"({"<|startoftranscript|>":17,"<|en|>":18})";
// The small vocabulary's model: ids 0..31.
constexpr int kSmallModel = 32;

TEST(Tokenizer, MergesApplyByRankNotByPosition) {
  // "b c" outranks "a b": "abc" becomes a + bc, not ab + c, and no rule
  // joins a + bc (so "abc", id 8, is never reached).
  auto bcFirst = Tokenizer::fromText(kSmallVocab, "#version: 0.2\nb c\na b\nĠ a\n", kSmallAdded,
                                     kSmallModel);
  ASSERT_TRUE(bcFirst.ok()) << bcFirst.error().text;
  EXPECT_EQ(bcFirst->encode("abc"), (std::vector<int>{0, 5}));
  auto abFirst =
      Tokenizer::fromText(kSmallVocab, "a b\nb c\nĠ a\nĠa b\n", kSmallAdded, kSmallModel);
  ASSERT_TRUE(abFirst.ok());
  EXPECT_EQ(abFirst->encode("abc"), (std::vector<int>{4, 2}));
  // " ab": "a b" outranks "Ġ a" here, and nothing joins "Ġ" to "ab"; with
  // "Ġ a" first, "Ġa b" finishes the word.
  EXPECT_EQ(abFirst->encode(" ab"), (std::vector<int>{3, 4}));
  auto spaceFirst =
      Tokenizer::fromText(kSmallVocab, "Ġ a\nĠa b\na b\n", kSmallAdded, kSmallModel);
  ASSERT_TRUE(spaceFirst.ok());
  EXPECT_EQ(spaceFirst->encode(" ab"), (std::vector<int>{7}));
  // Without merges every byte is its own token.
  auto none = Tokenizer::fromText(kSmallVocab, "", kSmallAdded, kSmallModel);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->encode("ab c"), (std::vector<int>{0, 1, 3, 2}));
}

TEST(Tokenizer, PiecesSplitAsThePreTokenisationSays) {
  // Merges that would join across piece borders must not: "s" after "'"
  // is a contraction piece, "12!" is digits then punctuation, letters and
  // digits never merge.
  auto t = Tokenizer::fromText(kSmallVocab, "' s\n1 2\nb 1\n", kSmallAdded, kSmallModel);
  ASSERT_TRUE(t.ok()) << t.error().text;
  EXPECT_EQ(t->encode("a's"), (std::vector<int>{0, 11}));
  EXPECT_EQ(t->encode("b12!"), (std::vector<int>{1, 14, 15}));
}

TEST(Tokenizer, DecodeSkipsSpecialTokensAndUnknownIds) {
  auto t = Tokenizer::fromText(kSmallVocab, "", kSmallAdded, kSmallModel);
  ASSERT_TRUE(t.ok());
  const int ids[] = {17, 18, 6, 5, 16, 3, 99999, -1, 0};
  EXPECT_EQ(t->decode(ids), " abc a");
  EXPECT_TRUE(t->isSpecial(16));
  EXPECT_TRUE(t->isSpecial(17));
  EXPECT_FALSE(t->isSpecial(6));
  EXPECT_EQ(t->specialName(18), "<|en|>");
  EXPECT_EQ(t->id("<|en|>"), 18);
  EXPECT_EQ(t->id("Ġab"), 7);
  EXPECT_FALSE(t->id("zzz").has_value());
  EXPECT_EQ(t->size(), 19);
}

TEST(Tokenizer, DamagedFilesAreRefused) {
  const std::vector<std::tuple<const char*, std::string, std::string, std::string>> cases = {
      {"vocab not JSON", "{\"a\":", "", "{}"},
      {"vocab a list", "[1,2]", "", "{}"},
      {"vocab empty", "{}", "", "{}"},
      {"negative id", "{\"a\":-1}", "", "{}"},
      {"huge id", "{\"a\":99999999999}", "", "{}"},
      {"id a string", "{\"a\":\"0\"}", "", "{}"},
      {"a token with two ids", "{\"a\":0}", "", "{\"a\":1}"},
      {"not byte-level", "{\"\xE2\x82\xAC\":0}", "", "{}"},
      {"added tokens not JSON", "{\"a\":0}", "", "{"},
      {"a merge of one", "{\"a\":0}", "a\n", "{}"},
      {"a merge of three", "{\"a\":0}", "a b c\n", "{}"},
      // Ids are checked against the model's vocabulary as they are read:
      // 4,194,304 once sized a table of 270 MB before it was refused.
      {"an id past the model's vocabulary", "{\"a\":32}", "", "{}"},
      {"an id of 4,194,304", "{\"a\":0,\"b\":4194304}", "", "{}"},
      {"an added token past the model's vocabulary", "{\"a\":0}", "", "{\"<|x|>\":40}"},
  };
  for (const auto& [name, vocab, merges, added] : cases) {
    const auto parsed = Tokenizer::fromText(vocab, merges, added, kSmallModel);
    EXPECT_FALSE(parsed.ok()) << name;
  }
  const auto outside = Tokenizer::fromText("{\"a\":0,\"b\":4194304}", "", "{}", kTinyVocabulary);
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.error().text.find("4194304"), std::string::npos) << outside.error().text;
  EXPECT_NE(outside.error().text.find("vocab.json"), std::string::npos) << outside.error().text;
  const auto missing = Tokenizer::load("/nonexistent", kTinyVocabulary);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("/nonexistent/vocab.json"), std::string::npos);
}

// whisper-tiny's vocab.json, merges.txt and added_tokens.json.
struct TinyFiles {
  nlohmann::json vocab;
  std::string merges;
  std::string added;
};

TinyFiles readTinyFiles() {
  auto read = [](const char* name) {
    std::ifstream in(std::string(tinyFolder()) + "/" + name);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TinyFiles files{nlohmann::json::parse(read("vocab.json"), nullptr, false), read("merges.txt"),
                  read("added_tokens.json")};
  EXPECT_TRUE(files.vocab.is_object());
  return files;
}

TEST(Tokenizer, AVocabularyLackingWhatTheDecoderWritesIsFound) {
  // Each of these loads (the files are well formed) but would have the
  // network write tokens that read as nothing: an empty or "." transcript.
  const TinyFiles tiny = readTinyFiles();
  ASSERT_TRUE(tiny.vocab.is_object());
  auto keep = [&](const std::function<bool(const std::string&, int)>& wanted) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [written, id] : tiny.vocab.items()) {
      if (wanted(written, id.get<int>())) out[written] = id;
    }
    return out.dump();
  };
  const std::vector<std::pair<std::string, std::string>> lacking = {
      {"an empty vocab.json", "{}"},
      {"only the byte tokens", keep([](const std::string&, int id) { return id < 256; })},
      {"one text token gone", keep([](const std::string& w, int) { return w != "\xC4\xA0the"; })},
      {"one byte token gone", keep([](const std::string& w, int) { return w != "!"; })},
  };
  for (const auto& [name, vocab] : lacking) {
    auto t = Tokenizer::fromText(vocab, tiny.merges, tiny.added, kTinyVocabulary);
    ASSERT_TRUE(t.ok()) << name << ": " << t.error().text;
    const auto missing = t->missingForDecoding();
    ASSERT_TRUE(missing.has_value()) << name;
    EXPECT_NE(missing->find("vocab.json"), std::string::npos) << name << ": " << *missing;
  }
  EXPECT_NE(Tokenizer::fromText(keep([](const std::string& w, int) { return w != "!"; }),
                                tiny.merges, tiny.added, kTinyVocabulary)
                ->missingForDecoding()
                .value_or("")
                .find("byte 33"),
            std::string::npos);

  EXPECT_EQ(tinyTokenizer().missingForDecoding(), std::nullopt);
  // The timestamps follow <|notimestamps|> (50363).
  EXPECT_EQ(tinyTokenizer().nonTimestampEnd(), 50364);
}

TEST(Tokenizer, TinyEncodesAndDecodesAsTheReference) {
  const Tokenizer& t = tinyTokenizer();
  const auto golden = readGolden("whisper_tiny_librivox_0870.json");
  ASSERT_FALSE(golden.is_null());
  const auto tokens = golden["decoding_no_timestamps"]["tokens"].get<std::vector<int>>();
  // The text tokens between <|notimestamps|> and <|endoftext|>.
  const std::vector<int> text(tokens.begin() + 4, tokens.end() - 1);
  const std::string expected = golden["decoding_no_timestamps"]["text"];
  EXPECT_EQ(t.decode(tokens), expected);
  EXPECT_EQ(t.encode(expected), text);

  const auto languages = readGolden("whisper_languages.json");
  ASSERT_FALSE(languages.is_null());
  for (const auto& [name, clip] : languages["clips"].items()) {
    const auto& transcription = clip["tiny"]["transcription"];
    EXPECT_EQ(t.decode(transcription["tokens"].get<std::vector<int>>()),
              transcription["text"].get<std::string>())
        << name;
  }
  // Anything survives the round trip: accents, CJK, emoji, contractions,
  // runs of spaces, a lone newline, ill-formed bytes (repaired first).
  for (const std::string s : {"Größe, naïve café", " 東京タワー", " 🎉👍🏽 done!",
                              " I'm sure they'll've", "a   b\n", " 3.14159 and 2,000", ""}) {
    EXPECT_EQ(t.decode(t.encode(s)), s) << s;
  }
  EXPECT_EQ(t.decode(t.encode("a\xFF"
                              "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(t.encode(" Hello"), (std::vector<int>{2425}));
  // Special tokens in a prompt are plain text.
  const auto special = t.encode("<|en|><|endoftext|>");
  EXPECT_EQ(std::count_if(special.begin(), special.end(), [&](int id) { return t.isSpecial(id); }),
            0);
  EXPECT_EQ(t.decode(special), "<|en|><|endoftext|>");
}

TEST(Generation, TinySettingsAreRead) {
  auto g = loadGenerationConfig(tinyFolder(), tinyTokenizer(), kTinyVocabulary);
  ASSERT_TRUE(g.ok()) << g.error().text;
  EXPECT_EQ(g->startOfTranscript, 50258);
  EXPECT_EQ(g->endOfText, 50257);
  EXPECT_EQ(g->startOfPrevious, 50361);
  EXPECT_EQ(g->noSpeech, 50362);  // <|nocaptions|> in this vocabulary
  EXPECT_EQ(g->noTimestamps, 50363);
  EXPECT_EQ(g->timestampBegin, 50364);
  EXPECT_EQ(g->transcribe, 50359);
  EXPECT_EQ(g->translate, 50358);
  EXPECT_TRUE(g->multilingual);
  ASSERT_EQ(g->languages.size(), 99u);
  EXPECT_EQ(g->languages.front().code, "en");
  EXPECT_EQ(g->languages.front().token, 50259);
  EXPECT_EQ(g->languageToken("de"), 50261);
  EXPECT_EQ(g->languageCode(50260), "zh");
  EXPECT_EQ(g->languageToken("xx"), -1);
  EXPECT_EQ(g->beginSuppressTokens, (std::vector<int>{220, 50257}));
  EXPECT_EQ(g->suppressTokens.size(), 88u);
  EXPECT_EQ(g->alignmentHeads.size(), 6u);
  EXPECT_EQ(g->alignmentHeads.front(), (std::pair<int, int>{2, 2}));
  EXPECT_EQ(g->maxInitialTimestampIndex, 50);
}

TEST(Generation, MissingKeysFallBackToTheVocabularyAndBadOnesAreRefused) {
  std::ifstream in(std::string(tinyFolder()) + "/generation_config.json");
  const auto base = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(base.is_discarded());

  // Without lang_to_id, task_to_id and the token ids: the vocabulary's.
  auto sparse = base;
  for (const char* key : {"lang_to_id", "task_to_id", "decoder_start_token_id",
                          "no_timestamps_token_id", "prev_sot_token_id", "eos_token_id"}) {
    sparse.erase(key);
  }
  auto fromVocabulary = parseGenerationConfig(sparse.dump(), tinyTokenizer(), kTinyVocabulary);
  ASSERT_TRUE(fromVocabulary.ok()) << fromVocabulary.error().text;
  auto full = parseGenerationConfig(base.dump(), tinyTokenizer(), kTinyVocabulary);
  ASSERT_TRUE(full.ok());
  ASSERT_EQ(fromVocabulary->languages.size(), full->languages.size());
  for (size_t i = 0; i < full->languages.size(); ++i) {
    EXPECT_EQ(fromVocabulary->languages[i].code, full->languages[i].code);
    EXPECT_EQ(fromVocabulary->languages[i].token, full->languages[i].token);
  }
  EXPECT_EQ(fromVocabulary->startOfTranscript, full->startOfTranscript);
  EXPECT_EQ(fromVocabulary->transcribe, full->transcribe);
  EXPECT_EQ(fromVocabulary->noTimestamps, full->noTimestamps);

  // An English-only model: no languages, no task in the prompt.
  auto english = base;
  english["is_multilingual"] = false;
  auto englishOnly = parseGenerationConfig(english.dump(), tinyTokenizer(), kTinyVocabulary);
  ASSERT_TRUE(englishOnly.ok());
  EXPECT_FALSE(englishOnly->multilingual);
  EXPECT_TRUE(englishOnly->languages.empty());

  auto with = [&](const char* key, nlohmann::json value) {
    auto json = base;
    json[key] = std::move(value);
    return json.dump();
  };
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not JSON", "{\"suppress_tokens\": ["},
      {"a list", "[]"},
      {"a suppressed token past the vocabulary", with("suppress_tokens", {1, 2, kTinyVocabulary})},
      {"a negative suppressed token", with("suppress_tokens", {-1})},
      {"suppress_tokens not a list", with("suppress_tokens", 5)},
      {"the start token a string", with("decoder_start_token_id", "50258")},
      {"no timestamps past the vocabulary", with("no_timestamps_token_id", kTinyVocabulary - 1)},
      {"a language entry not a token", with("lang_to_id", {{"<|en|>", "x"}})},
      {"a language entry not named as one", with("lang_to_id", {{"english", 50259}})},
      {"an alignment head of one number", with("alignment_heads", {{1}})},
      {"an alignment head negative", with("alignment_heads", {{1, -2}})},
      {"is_multilingual a number", with("is_multilingual", 1)},
      {"a first timestamp past the last", with("max_initial_timestamp_index", 5000)},
      // The timestamps follow every other token: <|notimestamps|> at a text
      // token, or below the language and task tokens, would make words and
      // control tokens read as times.
      {"no timestamps at token 0", with("no_timestamps_token_id", 0)},
      {"no timestamps at a text token", with("no_timestamps_token_id", 50000)},
      {"no timestamps below the task tokens", with("no_timestamps_token_id", 50300)},
      {"the end token is the start token", with("eos_token_id", 50258)},
      {"the end token a text token", with("eos_token_id", 13)},
      {"the end token a timestamp", with("eos_token_id", 50364)},
      {"the start token a text token", with("decoder_start_token_id", 100)},
      {"a language at a text token", with("lang_to_id", {{"<|en|>", 100}})},
      {"a language at the start token", with("lang_to_id", {{"<|en|>", 50258}})},
      {"a language at a timestamp", with("lang_to_id", {{"<|en|>", 50400}})},
      {"two languages at one token", with("lang_to_id", {{"<|en|>", 50259}, {"<|de|>", 50259}})},
      {"the transcribe task at a text token", with("task_to_id", {{"transcribe", 5}})},
      {"both tasks at one token",
       with("task_to_id", {{"transcribe", 50359}, {"translate", 50359}})},
      {"the previous-text token a language", with("prev_sot_token_id", 50259)},
  };
  for (const auto& [name, text] : bad) {
    const auto parsed = parseGenerationConfig(text, tinyTokenizer(), kTinyVocabulary);
    EXPECT_FALSE(parsed.ok()) << name;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().text.find("generation_config.json"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace tolvo::speech::whisper
