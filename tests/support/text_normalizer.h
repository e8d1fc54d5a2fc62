#pragma once
// The text normalisation applied to references and recogniser outputs
// before their words are compared (word error counts of every engine, in
// tests and benchmarks). bench/stt-neural/normalize.py applies the same
// rules to the reference implementation's output; keep the two in step.
//
// Rules, in order:
//  1. Unicode NFC, then full lower case (root locale).
//  2. Spans in brackets are dropped with the brackets: [BLANK_AUDIO],
//     <s>, </s>, <unk>, (music). An unclosed bracket drops nothing.
//  3. Apostrophes (' U+2018 U+2019 U+02BC) are removed: "don't" == "dont".
//  4. Numbers written in ASCII digits become English words: "10" -> "ten",
//     "21" -> "twenty one", "1,500" -> "one thousand five hundred", "7.5" ->
//     "seven point five", "3rd" -> "third", "50%" -> "fifty percent". A
//     leading zero ("007") is read digit by digit. Numbers in words are left
//     as they are, so both sides end up spelled out. Years read as pairs
//     ("nineteen ninety") do not match "1990" ("one thousand nine hundred
//     ninety"); the evaluation texts avoid them.
//  5. Every other character that is not a letter, a mark or a digit
//     (punctuation including hyphens and dashes, symbols, white space)
//     separates words.
//  6. Per word: "mr" -> "mister", "mrs" -> "missus", "dr" -> "doctor", then
//     British spellings become American through the spelling table.
//
// The spelling table is the model hub's normalizer.json of openai/whisper-*
// (commit 169d4a4341b33bc18d8881c4b69c2e104e1cc0af of openai/whisper-tiny),
// a JSON object of British -> American words, copied unchanged to
// tests/data/english_spellings.json.
//
// Uses ICU for the Unicode steps (NFC, case, character classes). That part
// is inline below, so ICU resolves in the target that calls words(), which
// must link icu-uc (the speech library already brings it): the library this
// file belongs to comes last on such a link line.

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/librivox.h"

namespace tolvo::test {

// A text after rule 1, as code points, with each one's class: a letter, a
// mark or a digit (part of a word), or not.
struct FoldedText {
  std::u32string chars;
  std::vector<bool> wordChar;
};

inline FoldedText foldText(const std::string& utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = composed;
  }
  u.toLower(icu::Locale::getRoot());
  FoldedText out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.chars.push_back(static_cast<char32_t>(c));
    out.wordChar.push_back((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
    i += U16_LENGTH(c);
  }
  return out;
}

class TextNormalizer {
 public:
  // A normaliser with the given spelling table (British -> American).
  explicit TextNormalizer(std::map<std::string, std::string> spellings);

  // The words of `utf8` after the rules above. Invalid UTF-8 bytes become
  // U+FFFD (a separator).
  std::vector<std::string> words(const std::string& utf8) const { return words(foldText(utf8)); }

  // Rules 2 to 6 on a folded text.
  std::vector<std::string> words(const FoldedText& folded) const;

  // words() joined with single spaces.
  std::string text(const std::string& utf8) const { return joined(words(utf8)); }

  // Word errors between two texts after normalisation (librivox.h's count).
  size_t wordErrors(const std::string& reference, const std::string& hypothesis) const {
    return test::wordErrors(words(reference), words(hypothesis));
  }

  static std::string joined(const std::vector<std::string>& words);

 private:
  std::map<std::string, std::string> spellings_;
};

// The committed spelling table, found from this source file's location.
std::string englishSpellingsPath();

// The spelling table in `path`; nullopt (and `error` set) when the file is
// missing or is not a JSON object of strings.
std::optional<std::map<std::string, std::string>> loadSpellings(const std::string& path,
                                                                std::string* error = nullptr);

// A normaliser with the committed table. Throws std::runtime_error when the
// table cannot be read (a broken checkout).
const TextNormalizer& englishNormalizer();

// The English words of a non-negative integer written in ASCII digits
// (no separators, at most 15 digits), e.g. "105" -> "one hundred five";
// nullopt for anything else.
std::optional<std::string> numberWords(const std::string& digits);

}  // namespace tolvo::test
