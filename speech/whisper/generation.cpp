#include "speech/whisper/generation.h"

#include "speech/whisper/model_files.h"

#include <algorithm>
#include <optional>
#include <string>

namespace tolvo::speech::whisper {

namespace {

constexpr const char* kFile = "generation_config.json";

using nlohmann::json;

struct Reader {
  const json& root;
  const Tokenizer& tokenizer;
  int vocabSize;
  std::string error;

  bool validId(long long id) const { return id >= 0 && id < vocabSize; }

  // The token id under `key`, else the tokenizer's id of `written` (the
  // first that exists), else -1; an error when the key holds something
  // else than an id of the vocabulary.
  int token(const char* key, std::initializer_list<const char*> written) {
    if (key != nullptr && root.contains(key) && !root[key].is_null()) {
      const auto& v = root[key];
      if (!v.is_number_integer() || !validId(v.get<long long>())) {
        fail(std::string(key) + " is not a token of the vocabulary");
        return -1;
      }
      return v.get<int>();
    }
    for (const char* w : written) {
      if (const auto id = tokenizer.id(w); id && validId(*id)) return *id;
    }
    return -1;
  }

  std::vector<int> ids(const char* key) {
    std::vector<int> out;
    if (!root.contains(key) || root[key].is_null()) return out;
    const auto& v = root[key];
    if (!v.is_array()) {
      fail(std::string(key) + " is not a list of tokens");
      return out;
    }
    for (const auto& id : v) {
      if (!id.is_number_integer() || !validId(id.get<long long>())) {
        fail(std::string(key) + " holds a token outside the vocabulary");
        return {};
      }
      out.push_back(id.get<int>());
    }
    return out;
  }

  void fail(std::string text) {
    if (error.empty()) error = std::move(text);
  }
};

bool isLanguageName(const std::string& written) {
  if (written.size() < 6 || written.size() > 7 || written.substr(0, 2) != "<|" ||
      written.substr(written.size() - 2) != "|>") {
    return false;
  }
  const std::string code = written.substr(2, written.size() - 4);
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Why the control tokens cannot steer a decoder, or nullopt when they can.
// The timestamps are read as every id from <|0.00|> on, so they must come
// after every other token of the vocabulary; the start, end, language,
// task and other control tokens must be special tokens before them (a text
// token there would be written as a word, or a word read as the end), and
// no two of them one token.
std::optional<std::string> checkControlTokens(const GenerationConfig& g,
                                              const Tokenizer& tokenizer) {
  if (g.timestampBegin < tokenizer.nonTimestampEnd()) {
    return "the timestamps from no_timestamps_token_id + 1 (" + std::to_string(g.timestampBegin) +
           ") do not come after the vocabulary's other tokens (up to " +
           std::to_string(tokenizer.nonTimestampEnd() - 1) + ")";
  }
  std::vector<std::pair<std::string, int>> controls = {
      {"the start token", g.startOfTranscript},
      {"the end token", g.endOfText},
      {"the no-timestamps token", g.noTimestamps},
      {"the previous-text token", g.startOfPrevious},
      {"the language-model start token", g.startOfLm},
      {"the no-speech token", g.noSpeech},
      {"the transcribe token", g.transcribe},
      {"the translate token", g.translate}};
  for (const auto& language : g.languages) {
    controls.emplace_back("the language token of " + language.code, language.token);
  }
  std::vector<std::pair<int, const std::string*>> seen;
  for (const auto& [what, id] : controls) {
    if (id < 0) continue;  // a token the model does not have
    if (id >= g.timestampBegin || !tokenizer.isSpecial(id)) {
      return what + " (" + std::to_string(id) + ") is not a special token before the timestamps";
    }
    seen.emplace_back(id, &what);
  }
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].first == seen[i - 1].first) {
      return *seen[i - 1].second + " and " + *seen[i].second + " are one token (" +
             std::to_string(seen[i].first) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace

int GenerationConfig::languageToken(const std::string& code) const {
  for (const auto& language : languages) {
    if (language.code == code) return language.token;
  }
  return -1;
}

std::string GenerationConfig::languageCode(int token) const {
  for (const auto& language : languages) {
    if (language.token == token) return language.code;
  }
  return "";
}

Result<GenerationConfig> parseGenerationConfig(const std::string& text, const Tokenizer& tokenizer,
                                               int vocabSize) {
  auto parsed = parseModelJson(text, kFile);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error{std::string(kFile) + " is not an object"};
  try {
    const json& root = *parsed;
    Reader r{root, tokenizer, vocabSize, {}};
    GenerationConfig g;
    g.startOfTranscript = r.token("decoder_start_token_id", {"<|startoftranscript|>"});
    g.endOfText = r.token("eos_token_id", {"<|endoftext|>"});
    g.noTimestamps = r.token("no_timestamps_token_id", {"<|notimestamps|>"});
    g.startOfPrevious = r.token("prev_sot_token_id", {"<|startofprev|>"});
    g.startOfLm = r.token(nullptr, {"<|startoflm|>"});
    g.noSpeech = r.token(nullptr, {"<|nospeech|>", "<|nocaptions|>"});
    g.suppressTokens = r.ids("suppress_tokens");
    g.beginSuppressTokens = r.ids("begin_suppress_tokens");
    if (!r.error.empty()) return Error{std::string(kFile) + ": " + r.error};
    if (g.startOfTranscript < 0 || g.endOfText < 0 || g.noTimestamps < 0) {
      return Error{std::string(kFile) +
                   ": the start, end or no-timestamps token is missing from the vocabulary"};
    }
    g.timestampBegin = g.noTimestamps + 1;
    if (g.timestampBegin >= vocabSize) {
      return Error{std::string(kFile) + ": the vocabulary has no timestamp tokens"};
    }

    if (root.contains("is_multilingual")) {
      if (!root["is_multilingual"].is_boolean()) {
        return Error{std::string(kFile) + ": is_multilingual is not true or false"};
      }
      g.multilingual = root["is_multilingual"].get<bool>();
    } else {
      g.multilingual = root.contains("lang_to_id");
    }

    if (g.multilingual) {
      if (root.contains("lang_to_id")) {
        if (!root["lang_to_id"].is_object()) {
          return Error{std::string(kFile) + ": lang_to_id is not an object"};
        }
        for (const auto& [written, id] : root["lang_to_id"].items()) {
          if (!isLanguageName(written) || !id.is_number_integer() ||
              !r.validId(id.get<long long>())) {
            return Error{std::string(kFile) + ": lang_to_id entry " + written + " is not valid"};
          }
          g.languages.push_back({written.substr(2, written.size() - 4), id.get<int>()});
        }
      } else {
        // The language tokens follow <|startoftranscript|> in the vocabulary.
        for (int id = g.startOfTranscript + 1; id < vocabSize; ++id) {
          const std::string& written = tokenizer.specialName(id);
          if (!isLanguageName(written) || written == "<|translate|>" ||
              written == "<|transcribe|>") {
            break;
          }
          g.languages.push_back({written.substr(2, written.size() - 4), id});
        }
      }
      std::sort(g.languages.begin(), g.languages.end(),
                [](const Language& a, const Language& b) { return a.token < b.token; });
      if (root.contains("task_to_id")) {
        const auto& tasks = root["task_to_id"];
        if (!tasks.is_object()) return Error{std::string(kFile) + ": task_to_id is not an object"};
        for (const auto& [task, id] : tasks.items()) {
          if (!id.is_number_integer() || !r.validId(id.get<long long>())) {
            return Error{std::string(kFile) + ": task_to_id entry " + task + " is not valid"};
          }
          if (task == "transcribe") g.transcribe = id.get<int>();
          if (task == "translate") g.translate = id.get<int>();
        }
      }
      if (g.transcribe < 0) g.transcribe = r.token(nullptr, {"<|transcribe|>"});
      if (g.translate < 0) g.translate = r.token(nullptr, {"<|translate|>"});
      if (g.transcribe < 0) {
        return Error{std::string(kFile) + ": a multilingual model without a transcribe token"};
      }
    }

    if (auto wrong = checkControlTokens(g, tokenizer)) {
      return Error{std::string(kFile) + ": " + *wrong};
    }

    if (root.contains("alignment_heads") && !root["alignment_heads"].is_null()) {
      const auto& heads = root["alignment_heads"];
      if (!heads.is_array()) return Error{std::string(kFile) + ": alignment_heads is not a list"};
      for (const auto& pair : heads) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
            !pair[1].is_number_integer() || pair[0].get<long long>() < 0 ||
            pair[1].get<long long>() < 0 || pair[0].get<long long>() > 1024 ||
            pair[1].get<long long>() > 1024) {
          return Error{std::string(kFile) + ": alignment_heads holds a pair that is not valid"};
        }
        g.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
      }
    }

    if (root.contains("max_initial_timestamp_index") &&
        !root["max_initial_timestamp_index"].is_null()) {
      const auto& v = root["max_initial_timestamp_index"];
      if (!v.is_number_integer() || v.get<long long>() < 0 ||
          v.get<long long>() >= vocabSize - g.timestampBegin) {
        return Error{std::string(kFile) + ": max_initial_timestamp_index is out of range"};
      }
      g.maxInitialTimestampIndex = v.get<int>();
    }
    return g;
  } catch (const nlohmann::json::exception& e) {
    return Error{std::string(kFile) + ": " + e.what()};
  }
}

Result<GenerationConfig> loadGenerationConfig(const std::string& folder, const Tokenizer& tokenizer,
                                              int vocabSize) {
  auto text = readModelFile(folder, kFile);
  if (!text) return text.error();
  auto config = parseGenerationConfig(*text, tokenizer, vocabSize);
  if (!config) return Error{"in " + folder + ": " + config.error().text};
  return config;
}

}  // namespace tolvo::speech::whisper
