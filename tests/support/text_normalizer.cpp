#include "tests/support/text_normalizer.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tolvo::test {

namespace {

const char* const kOnes[] = {"zero",    "one",     "two",       "three",    "four",
                             "five",    "six",     "seven",     "eight",    "nine",
                             "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                             "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kScales[] = {"", "thousand", "million", "billion", "trillion"};
constexpr size_t kMaxNumberDigits = 15;

const std::map<std::string, std::string>& abbreviations() {
  static const std::map<std::string, std::string> table = {
      {"mr", "mister"}, {"mrs", "missus"}, {"dr", "doctor"}};
  return table;
}

void appendBelowThousand(int n, std::vector<std::string>& out) {
  if (n >= 100) {
    out.push_back(kOnes[n / 100]);
    out.push_back("hundred");
    n %= 100;
  }
  if (n >= 20) {
    out.push_back(kTens[n / 10]);
    if (n % 10) out.push_back(kOnes[n % 10]);
  } else if (n > 0) {
    out.push_back(kOnes[n]);
  }
}

std::string ordinal(const std::string& cardinal) {
  static const std::map<std::string, std::string> irregular = {
      {"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  const auto space = cardinal.rfind(' ');
  const std::string head = space == std::string::npos ? "" : cardinal.substr(0, space + 1);
  const std::string last = space == std::string::npos ? cardinal : cardinal.substr(space + 1);
  if (auto it = irregular.find(last); it != irregular.end()) return head + it->second;
  if (last.back() == 'y') return head + last.substr(0, last.size() - 1) + "ieth";
  return head + last + "th";
}

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool isApostrophe(char32_t c) { return c == 0x27 || c == 0x2018 || c == 0x2019 || c == 0x02BC; }

// Code points (all valid: they come from ICU's decoding) as UTF-8.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The folded text without [..], <..> and (..) spans (each becomes one
// separator) and without apostrophes. An opening bracket without its
// closing one stays, and separates words like any punctuation.
FoldedText withoutBracketsAndApostrophes(const FoldedText& in) {
  FoldedText out;
  const std::u32string& s = in.chars;
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t open = s[i];
    const char32_t close = open == U'[' ? U']' : open == U'<' ? U'>' : open == U'(' ? U')' : 0;
    if (close) {
      const size_t end = s.find(close, i + 1);
      if (end != std::u32string::npos) {
        out.chars.push_back(U' ');
        out.wordChar.push_back(false);
        i = end;
        continue;
      }
    }
    if (isApostrophe(open)) continue;
    out.chars.push_back(open);
    out.wordChar.push_back(in.wordChar[i]);
  }
  return out;
}

void appendDigitByDigit(const std::u32string& digits, std::vector<std::string>& out) {
  for (char32_t d : digits) out.push_back(kOnes[d - U'0']);
}

void appendSplit(const std::string& words, std::vector<std::string>& out) {
  for (auto& w : test::words(words)) out.push_back(std::move(w));
}

// Reads the number that starts at s[i] (an ASCII digit), appends its words
// and returns the index after it (and after its suffix, if any).
size_t readNumber(const FoldedText& text, size_t i, std::vector<std::string>& out) {
  const std::u32string& s = text.chars;
  auto digitsAt = [&](size_t from) {
    size_t j = from;
    while (j < s.size() && isAsciiDigit(s[j])) ++j;
    return j - from;
  };
  size_t n = digitsAt(i);
  std::u32string whole = s.substr(i, n);
  i += n;
  // Thousands separators: a comma followed by exactly three digits.
  while (i < s.size() && s[i] == U',' && digitsAt(i + 1) == 3) {
    whole += s.substr(i + 1, 3);
    i += 4;
  }
  std::u32string fraction;
  if (i + 1 < s.size() && s[i] == U'.' && (n = digitsAt(i + 1)) > 0) {
    fraction = s.substr(i + 1, n);
    i += 1 + n;
  }
  std::optional<std::string> cardinal;
  if (whole.size() == 1 || whole[0] != U'0') cardinal = numberWords(utf8(whole));
  if (!cardinal) {
    appendDigitByDigit(whole, out);
  } else if (fraction.empty() && i + 2 <= s.size() &&
             (i + 2 == s.size() || !text.wordChar[i + 2])) {
    const std::u32string suffix = s.substr(i, 2);
    if (suffix == U"st" || suffix == U"nd" || suffix == U"rd" || suffix == U"th") {
      appendSplit(ordinal(*cardinal), out);
      return i + 2;
    }
    appendSplit(*cardinal, out);
  } else {
    appendSplit(*cardinal, out);
  }
  if (!fraction.empty()) {
    out.push_back("point");
    appendDigitByDigit(fraction, out);
  }
  if (i < s.size() && s[i] == U'%') {
    out.push_back("percent");
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string> numberWords(const std::string& digits) {
  if (digits.empty() || digits.size() > kMaxNumberDigits) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long n = std::stoull(digits);
  if (n == 0) return std::string("zero");
  std::vector<int> groups;  // least significant first
  for (; n > 0; n /= 1000) groups.push_back(static_cast<int>(n % 1000));
  std::vector<std::string> parts;
  for (size_t g = groups.size(); g-- > 0;) {
    if (groups[g] == 0) continue;
    appendBelowThousand(groups[g], parts);
    if (g > 0) parts.push_back(kScales[g]);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

TextNormalizer::TextNormalizer(std::map<std::string, std::string> spellings)
    : spellings_(std::move(spellings)) {}

std::vector<std::string> TextNormalizer::words(const FoldedText& folded) const {
  const FoldedText text = withoutBracketsAndApostrophes(folded);
  const std::u32string& s = text.chars;

  std::vector<std::string> raw;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) raw.push_back(utf8(word));
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (isAsciiDigit(s[i])) {
      flush();
      i = readNumber(text, i, raw);
    } else if (text.wordChar[i]) {
      word.push_back(s[i++]);
    } else {
      flush();
      ++i;
    }
  }
  flush();

  std::vector<std::string> out;
  out.reserve(raw.size());
  for (auto& w : raw) {
    if (auto it = abbreviations().find(w); it != abbreviations().end()) w = it->second;
    if (auto it = spellings_.find(w); it != spellings_.end()) w = it->second;
    out.push_back(std::move(w));
  }
  return out;
}

std::string TextNormalizer::joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string englishSpellingsPath() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "data" /
          "english_spellings.json")
      .string();
}

std::optional<std::map<std::string, std::string>> loadSpellings(const std::string& path,
                                                                std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::map<std::string, std::string>> {
    if (error) *error = path + ": " + why;
    return std::nullopt;
  };
  std::ifstream in(path);
  if (!in) return fail("cannot open");
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  std::map<std::string, std::string> table;
  for (const auto& [british, american] : j.items()) {
    if (!american.is_string()) return fail("the value of \"" + british + "\" is not a string");
    table[british] = american.get<std::string>();
  }
  return table;
}

const TextNormalizer& englishNormalizer() {
  static const TextNormalizer normalizer = [] {
    std::string error;
    auto table = loadSpellings(englishSpellingsPath(), &error);
    if (!table) throw std::runtime_error("the English spelling table: " + error);
    return TextNormalizer(std::move(*table));
  }();
  return normalizer;
}

}  // namespace tolvo::test
