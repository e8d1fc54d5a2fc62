#include "speech/languages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tolvo::speech {

namespace {

struct Entry {
  const char* code;    // the model's language token
  const char* locale;  // the locale that stands for it
};

// In the order of the language tokens; Cantonese (large-v3 only) last.
constexpr std::array<Entry, 100> kLanguages{{
    {"en", "en-US"}, {"zh", "zh-CN"}, {"de", "de-DE"}, {"es", "es-ES"}, {"ru", "ru-RU"},
    {"ko", "ko-KR"}, {"fr", "fr-FR"}, {"ja", "ja-JP"}, {"pt", "pt-BR"}, {"tr", "tr-TR"},
    {"pl", "pl-PL"}, {"ca", "ca-ES"}, {"nl", "nl-NL"}, {"ar", "ar-SA"}, {"sv", "sv-SE"},
    {"it", "it-IT"}, {"id", "id-ID"}, {"hi", "hi-IN"}, {"fi", "fi-FI"}, {"vi", "vi-VN"},
    {"he", "he-IL"}, {"uk", "uk-UA"}, {"el", "el-GR"}, {"ms", "ms-MY"}, {"cs", "cs-CZ"},
    {"ro", "ro-RO"}, {"da", "da-DK"}, {"hu", "hu-HU"}, {"ta", "ta-IN"}, {"no", "no-NO"},
    {"th", "th-TH"}, {"ur", "ur-PK"}, {"hr", "hr-HR"}, {"bg", "bg-BG"}, {"lt", "lt-LT"},
    {"la", "la-VA"}, {"mi", "mi-NZ"}, {"ml", "ml-IN"}, {"cy", "cy-GB"}, {"sk", "sk-SK"},
    {"te", "te-IN"}, {"fa", "fa-IR"}, {"lv", "lv-LV"}, {"bn", "bn-BD"}, {"sr", "sr-RS"},
    {"az", "az-AZ"}, {"sl", "sl-SI"}, {"kn", "kn-IN"}, {"et", "et-EE"}, {"mk", "mk-MK"},
    {"br", "br-FR"}, {"eu", "eu-ES"}, {"is", "is-IS"}, {"hy", "hy-AM"}, {"ne", "ne-NP"},
    {"mn", "mn-MN"}, {"bs", "bs-BA"}, {"kk", "kk-KZ"}, {"sq", "sq-AL"}, {"sw", "sw-KE"},
    {"gl", "gl-ES"}, {"mr", "mr-IN"}, {"pa", "pa-IN"}, {"si", "si-LK"}, {"km", "km-KH"},
    {"sn", "sn-ZW"}, {"yo", "yo-NG"}, {"so", "so-SO"}, {"af", "af-ZA"}, {"oc", "oc-FR"},
    {"ka", "ka-GE"}, {"be", "be-BY"}, {"tg", "tg-TJ"}, {"sd", "sd-PK"}, {"gu", "gu-IN"},
    {"am", "am-ET"}, {"yi", "yi-001"}, {"lo", "lo-LA"}, {"uz", "uz-UZ"}, {"fo", "fo-FO"},
    {"ht", "ht-HT"}, {"ps", "ps-AF"}, {"tk", "tk-TM"}, {"nn", "nn-NO"}, {"mt", "mt-MT"},
    {"sa", "sa-IN"}, {"lb", "lb-LU"}, {"my", "my-MM"}, {"bo", "bo-CN"}, {"tl", "tl-PH"},
    {"mg", "mg-MG"}, {"as", "as-IN"}, {"tt", "tt-RU"}, {"haw", "haw-US"}, {"ln", "ln-CD"},
    {"ha", "ha-NG"}, {"ba", "ba-RU"}, {"jw", "jv-ID"}, {"su", "su-ID"}, {"yue", "yue-HK"},
}};

// How many of the table's languages every multilingual model knows.
constexpr size_t kFamilyLanguages = 99;

// Other spellings of the family's languages: the ISO 639-1 code where the
// family kept an older one, and the codes ICU may hand out.
constexpr std::array<std::pair<const char*, const char*>, 8> kAliases{{
    {"nb", "no"}, {"jv", "jw"}, {"fil", "tl"}, {"iw", "he"},
    {"in", "id"}, {"ji", "yi"}, {"mo", "ro"}, {"sh", "sr"},
}};

const Entry* find(std::string_view code) {
  const auto it = std::find_if(kLanguages.begin(), kLanguages.end(),
                               [&](const Entry& entry) { return code == entry.code; });
  return it == kLanguages.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& whisperLanguages() {
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (size_t i = 0; i < kFamilyLanguages; ++i) out.emplace_back(kLanguages[i].code);
    return out;
  }();
  return codes;
}

std::optional<std::string> localeOfLanguage(std::string_view code) {
  if (const Entry* entry = find(code)) return std::string(entry->locale);
  return std::nullopt;
}

std::optional<std::string> modelLanguageOf(std::string_view isoLanguage) {
  for (const auto& [alias, code] : kAliases)
    if (isoLanguage == alias) return std::string(code);
  // "jw" is the family's token, not a language of any locale.
  if (isoLanguage == "jw") return std::nullopt;
  if (find(isoLanguage)) return std::string(isoLanguage);
  return std::nullopt;
}

}  // namespace tolvo::speech
