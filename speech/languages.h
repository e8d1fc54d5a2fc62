#pragma once
// The languages of the Whisper model family and the one locale that stands
// for each of them. A multilingual model knows 99 languages (large-v3
// adds Cantonese as the 100th); its language tokens name them by the codes
// below, mostly ISO 639-1. A locale is the language with the region where
// most of its speakers live or its standard is set (en-US, de-DE, pt-BR,
// zh-CN): the model has no regions, so every request of a language is
// answered with that language's one locale.
//
// Pure tables; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::speech {

// The 99 language codes of the family's multilingual models, in the
// order of their language tokens ("en", "zh", "de", ...).
const std::vector<std::string>& whisperLanguages();

// The locale (BCP-47) that stands for a model language: "en" -> "en-US",
// "jw" -> "jv-ID"; none for a code not in the family.
std::optional<std::string> localeOfLanguage(std::string_view code);

// The model's code for an ISO 639 language of a locale: the code itself
// where the family uses it, else the family's own spelling of the same
// language ("nb" -> "no", "jv" -> "jw", "fil" -> "tl", "iw" -> "he");
// none for a language the family does not know.
std::optional<std::string> modelLanguageOf(std::string_view isoLanguage);

}  // namespace tolvo::speech
