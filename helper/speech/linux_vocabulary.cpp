#include "helper/speech/linux_vocabulary.h"

#include "common/speech_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/ngram_model.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

extern char** environ;

namespace tolvo::helper {

namespace {

constexpr const char* kEspeak = "espeak-ng";
// A word takes espeak-ng some milliseconds; one that takes this long is
// left without a pronunciation.
constexpr std::chrono::seconds kEspeakWait{5};
constexpr const char* kSearchName = "tolvo-vocabulary";

// espeak-ng's English phonemes in ARPAbet. Diphthongs and r-coloured
// vowels are whole names; the reduced and variant vowels ("I2", "@2",
// "a#") read as their plain vowels.
const std::map<std::string, std::string, std::less<>>& phoneTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"a", "AE"},      {"a#", "AH"},    {"aa", "AA"},    {"A:", "AA"},    {"A@", "AA R"},
      {"aI", "AY"},     {"aI@", "AY ER"}, {"aI3", "AY ER"}, {"aU", "AW"},   {"aU@", "AW ER"},
      {"@", "AH"},      {"@2", "AH"},    {"@5", "AH"},    {"@L", "AH L"},  {"3", "ER"},
      {"3:", "ER"},     {"E", "EH"},     {"E2", "EH"},    {"e@", "EH R"},  {"eI", "EY"},
      {"I", "IH"},      {"I2", "IH"},    {"I#", "IH"},    {"i", "IY"},     {"i:", "IY"},
      {"i@", "IH R"},   {"i@3", "IH R"}, {"0", "AA"},     {"O", "AO"},     {"O:", "AO"},
      {"O@", "AO R"},   {"o@", "AO R"},  {"OI", "OY"},    {"oU", "OW"},    {"U", "UH"},
      {"U@", "UH R"},   {"u:", "UW"},    {"V", "AH"},     {"b", "B"},      {"d", "D"},
      {"D", "DH"},      {"dZ", "JH"},    {"f", "F"},      {"g", "G"},      {"h", "HH"},
      {"j", "Y"},       {"k", "K"},      {"l", "L"},      {"m", "M"},      {"n", "N"},
      {"N", "NG"},      {"p", "P"},      {"r", "R"},      {"r-", "R"},     {"s", "S"},
      {"S", "SH"},      {"t", "T"},      {"T", "TH"},     {"tS", "CH"},    {"v", "V"},
      {"w", "W"},       {"z", "Z"},      {"Z", "ZH"},     {"x", "K"},      {"n-", "N"},
      {"l-", "L"},      {"m-", "M"},
  };
  return table;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '\'' || c >= 0x80; }

// The pronunciation of `word` in the dictionary text: its first entry.
std::optional<std::string> dictionaryPronunciation(const std::string& text, const std::string& word) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.size() > word.size() && line.compare(0, word.size(), word) == 0 &&
        (line[word.size()] == ' ' || line[word.size()] == '\t')) {
      const size_t phones = line.find_first_not_of(" \t", word.size());
      if (phones != std::string_view::npos) {
        std::string result(line.substr(phones));
        while (!result.empty() && (result.back() == '\r' || result.back() == ' ')) result.pop_back();
        return result;
      }
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The environment of espeak-ng: this one, with the sound server named as
// one that cannot answer, so that espeak-ng (which opens its sound output
// even when it only writes phonemes) never waits for a real one.
std::vector<std::string> espeakEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "PULSE_SERVER=", 13) != 0) env.emplace_back(*e);
  env.emplace_back("PULSE_SERVER=unix:/nonexistent/tolvo-no-sound");
  return env;
}

// espeak-ng's phonemes for `word` (run without a shell, given at most
// kEspeakWait), or none.
std::optional<std::string> espeakPhonemes(const std::string& word) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string text = word;
  char* argv[] = {const_cast<char*>(kEspeak), const_cast<char*>("-q"), const_cast<char*>("-x"),
                  const_cast<char*>("--sep=_"), const_cast<char*>("-v"), const_cast<char*>("en-us"),
                  const_cast<char*>("--"), text.data(), nullptr};
  std::vector<std::string> env = espeakEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, kEspeak, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  bool inTime = true;
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + kEspeakWait;
    char buffer[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fds[0], POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        inTime = false;
        ::kill(pid, SIGKILL);
        break;
      }
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (spawned != 0) {
    // The word is left out of the vocabulary: the user learns why (one write).
    const std::string notice = "vocabulary word \"" + word + "\" left out: cannot run " + kEspeak +
                               " (" + std::strerror(spawned) + "); install the espeak-ng package\n";
    (void)!::write(STDERR_FILENO, notice.data(), notice.size());
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!inTime || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const size_t first = out.find_first_not_of(" \t\n");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = out.find_last_not_of(" \t\n");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> vocabularyWords(const std::vector<std::string>& entries) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::istringstream parts(entry);
    for (std::string part; parts >> part;) {
      size_t begin = 0, end = part.size();
      while (begin < end && !isWordByte(static_cast<unsigned char>(part[begin]))) ++begin;
      while (end > begin && !isWordByte(static_cast<unsigned char>(part[end - 1]))) --end;
      std::string word = lowerAscii(part.substr(begin, end - begin));
      // Only letters, digits, apostrophes and hyphens inside a word: no
      // markup of the dictionary or the language model ("<s>", "\\end\\").
      const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return isWordByte(b) || b == '-';
      });
      if (word.empty() || !plain || !seen.insert(word).second) continue;
      words.push_back(std::move(word));
      if (words.size() == kMaxVocabularyWords) return words;
    }
  }
  return words;
}

std::optional<std::string> arpabetOf(std::string_view espeakPhonemes) {
  const auto& table = phoneTable();
  std::string phones;
  // Words are separated by spaces, phonemes by "_".
  std::string token;
  const auto flush = [&]() -> bool {
    std::string name;
    for (char c : token)
      if (c != '\'' && c != ',' && c != '%' && c != '=') name += c;
    token.clear();
    if (name.empty()) return true;
    const auto it = table.find(name);
    if (it == table.end()) return false;
    if (!phones.empty()) phones += ' ';
    phones += it->second;
    return true;
  };
  for (char c : espeakPhonemes) {
    if (c == '_' || c == ' ' || c == '\n') {
      if (!flush()) return std::nullopt;
    } else {
      token += c;
    }
  }
  if (!flush() || phones.empty()) return std::nullopt;
  return phones;
}

bool applyVocabulary(ps_decoder_s* ps, const speech::ModelFiles& model,
                     const std::vector<std::string>& entries) {
  std::vector<speech::VocabularyWord> words;
  std::string dictionary;
  bool dictionaryRead = false;
  for (const auto& word : vocabularyWords(entries)) {
    if (char* known = ps_lookup_word(ps, word.c_str())) {
      std::free(known);
      words.push_back({word, ""});
      continue;
    }
    if (!dictionaryRead) {
      std::ifstream in(model.dictionary, std::ios::binary);
      dictionary.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      dictionaryRead = true;
    }
    std::optional<std::string> phones = dictionaryPronunciation(dictionary, word);
    if (!phones)
      if (const auto spoken = espeakPhonemes(word)) phones = arpabetOf(*spoken);
    if (phones) words.push_back({word, *phones});
  }
  if (words.empty()) return true;
  return !speech::addVocabulary(ps, words, kVocabularyWeight, kSearchName);
}

}  // namespace tolvo::helper
