#include "speech/whisper/tokenizer.h"

#include "common/utf8.h"
#include "speech/whisper/model_files.h"

#include <nlohmann/json.hpp>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace tolvo::speech::whisper {

namespace {


// The GPT-2 pre-tokenisation: English contractions, a run of letters, of
// digits or of other non-space characters (each after at most one space),
// spaces before a space-led piece, other spaces.
constexpr const char* kPieces =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// The GPT-2 byte-to-character table: printable Latin-1 bytes stand for
// themselves, the other 68 bytes for U+0100 onwards, in byte order, so
// that every byte is a visible character in vocab.json.
struct ByteTable {
  std::array<char32_t, 256> toChar{};
  std::array<int, 512> toByte{};  // by character, -1 for none

  ByteTable() {
    toByte.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      toChar[b] = printable ? static_cast<char32_t>(b) : next++;
      toByte[toChar[b]] = b;
    }
  }
};

const ByteTable& byteTable() {
  static const ByteTable table;
  return table;
}

void appendUtf8(std::string& out, char32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, static_cast<UChar32>(c),
            error);
  if (!error) out.append(buffer, static_cast<size_t>(length));
}

// The code points of UTF-8 `text`, each as its own UTF-8 string; nullopt
// when it is ill-formed.
std::optional<std::vector<std::string>> characters(std::string_view text) {
  std::vector<std::string> out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    out.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

// The bytes a written vocabulary token stands for; nullopt when a
// character is outside the byte table (then the token is not a byte-level
// one, e.g. a special token's name).
std::optional<std::string> tokenBytes(std::string_view written) {
  const auto& table = byteTable();
  std::string out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(written.size());
  const auto* s = reinterpret_cast<const uint8_t*>(written.data());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c >= static_cast<UChar32>(table.toByte.size()) || table.toByte[c] < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(table.toByte[c]));
  }
  return out;
}

// A JSON object of token -> id read as it is parsed: the vocabulary's
// 50,000 entries without building a document of them first.
struct TokenTable : nlohmann::json_sax<nlohmann::json> {
  explicit TokenTable(int vocabSize) : vocabSize(vocabSize) {}
  // Ids are below this (the model's vocabulary): a damaged file must not
  // make us allocate by its ids.
  int vocabSize;
  std::vector<std::pair<std::string, int>> entries;
  std::string pendingKey;
  int depth = 0;
  std::string error;

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool id(long long value) {
    if (depth != 1) return fail("a value outside the object");
    if (value < 0 || value >= vocabSize) {
      return fail("the id " + std::to_string(value) + " of token " + pendingKey +
                  " is outside the model's vocabulary of " + std::to_string(vocabSize));
    }
    entries.emplace_back(std::move(pendingKey), static_cast<int>(value));
    return true;
  }
  bool null() override { return fail("a token without an id"); }
  bool boolean(bool) override { return fail("a token without an id"); }
  bool number_integer(number_integer_t value) override { return id(value); }
  bool number_unsigned(number_unsigned_t value) override {
    return value >= static_cast<number_unsigned_t>(vocabSize)
               ? fail("the id " + std::to_string(value) + " of token " + pendingKey +
                      " is outside the model's vocabulary of " + std::to_string(vocabSize))
               : id(static_cast<long long>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return fail("an id not whole"); }
  bool string(string_t&) override { return fail("a token without an id"); }
  bool binary(binary_t&) override { return fail("a token without an id"); }
  bool start_object(std::size_t) override {
    return ++depth == 1 || fail("an object inside the object");
  }
  bool key(string_t& value) override {
    pendingKey = std::move(value);
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return fail("a list"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }
};

bool writtenAsSpecial(std::string_view written) {
  return written.size() >= 4 && written.substr(0, 2) == "<|" &&
         written.substr(written.size() - 2) == "|>";
}

// "<|12.34|>": digits, a point, digits.
bool writtenAsTimestamp(std::string_view written) {
  if (!writtenAsSpecial(written)) return false;
  const std::string_view inner = written.substr(2, written.size() - 4);
  const size_t point = inner.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 == inner.size()) return false;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (i != point && (inner[i] < '0' || inner[i] > '9')) return false;
  }
  return true;
}

}  // namespace

Result<Tokenizer> Tokenizer::load(const std::string& folder, int vocabSize) {
  auto vocab = readModelFile(folder, "vocab.json");
  if (!vocab) return vocab.error();
  auto merges = readModelFile(folder, "merges.txt");
  if (!merges) return merges.error();
  auto added = readModelFile(folder, "added_tokens.json");
  auto result = fromText(*vocab, *merges, added ? std::string_view(*added) : "{}", vocabSize);
  if (!result) return Error{"in " + folder + ": " + result.error().text};
  return result;
}

Result<Tokenizer> Tokenizer::fromText(std::string_view vocabJson, std::string_view merges,
                                      std::string_view addedTokensJson, int vocabSize) {
  if (vocabSize < 1) return Error{"the model has no vocabulary"};
  Tokenizer t;
  std::vector<std::pair<std::string, int>> entries;
  std::vector<bool> fromAdded;
  for (const auto& [text, name] :
       {std::pair{vocabJson, "vocab.json"}, std::pair{addedTokensJson, "added_tokens.json"}}) {
    TokenTable table(vocabSize);
    bool parsed = false;
    try {
      parsed = nlohmann::json::sax_parse(text, &table);
    } catch (const nlohmann::json::exception& e) {
      table.fail(e.what());
    }
    if (!parsed || !table.error.empty()) {
      return Error{std::string(name) + " is not an object of tokens and ids" +
                   (table.error.empty() ? "" : ": " + table.error)};
    }
    for (auto& entry : table.entries) {
      entries.push_back(std::move(entry));
      fromAdded.push_back(std::string_view(name) == "added_tokens.json");
    }
  }
  if (entries.empty()) return Error{"vocab.json holds no tokens"};

  int maxId = 0;
  for (const auto& entry : entries) maxId = std::max(maxId, entry.second);
  t.bytes_.assign(static_cast<size_t>(maxId) + 1, std::string());
  t.specialNames_.assign(static_cast<size_t>(maxId) + 1, std::string());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [written, id] = entries[i];
    const auto existing = t.ids_.find(written);
    if (existing != t.ids_.end() && existing->second != id) {
      return Error{"token " + written + " has two ids"};
    }
    t.ids_[written] = id;
    if (!writtenAsTimestamp(written)) t.nonTimestampEnd_ = std::max(t.nonTimestampEnd_, id + 1);
    if (fromAdded[i] || writtenAsSpecial(written)) {
      t.specialNames_[id] = written;
      t.bytes_[id].clear();
      continue;
    }
    auto bytes = tokenBytes(written);
    if (!bytes) return Error{"vocab.json: token " + written + " is not byte-level"};
    t.bytes_[id] = std::move(*bytes);
  }

  int rank = 0;
  size_t lineStart = 0;
  while (lineStart < merges.size()) {
    size_t lineEnd = merges.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = merges.size();
    std::string_view line = merges.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.substr(0, 8) == "#version") continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size() ||
        line.find(' ', space + 1) != std::string_view::npos) {
      return Error{"merges.txt: line " + std::to_string(rank + 1) + " is not a pair"};
    }
    t.ranks_.emplace(std::string(line), rank);  // the first of repeated rules wins
    ++rank;
  }
  return t;
}

std::optional<std::string> Tokenizer::missingForDecoding() const {
  const auto& table = byteTable();
  for (int b = 0; b < 256; ++b) {
    std::string written;
    appendUtf8(written, table.toChar[b]);
    if (!ids_.contains(written)) {
      return "vocab.json has no token for the byte " + std::to_string(b) + " (" + written + ")";
    }
  }
  // A token may stand for no bytes (whisper's vocabularies hold one, "",
  // below <|endoftext|>): what counts is that the files name the id.
  std::vector<bool> named(static_cast<size_t>(nonTimestampEnd_), false);
  for (const auto& [written, id] : ids_) {
    if (id < nonTimestampEnd_) named[static_cast<size_t>(id)] = true;
  }
  for (int id = 0; id < nonTimestampEnd_; ++id) {
    if (!named[static_cast<size_t>(id)]) {
      return "vocab.json and added_tokens.json have no token of id " + std::to_string(id) +
             ", below the highest id " + std::to_string(nonTimestampEnd_ - 1);
    }
  }
  return std::nullopt;
}

std::optional<int> Tokenizer::id(std::string_view token) const {
  const auto found = ids_.find(std::string(token));
  if (found == ids_.end()) return std::nullopt;
  return found->second;
}

bool Tokenizer::isSpecial(int id) const {
  return id >= 0 && id < size() && !specialNames_[static_cast<size_t>(id)].empty();
}

const std::string& Tokenizer::specialName(int id) const {
  static const std::string none;
  if (id < 0 || id >= size()) return none;
  return specialNames_[static_cast<size_t>(id)];
}

const std::string& Tokenizer::bytes(int id) const {
  static const std::string none;
  if (id < 0 || id >= size()) return none;
  return bytes_[static_cast<size_t>(id)];
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string out;
  for (const int id : ids) out += bytes(id);
  return out;
}

std::vector<int> Tokenizer::encodePiece(const std::string& mapped) const {
  auto symbols = characters(mapped).value_or(std::vector<std::string>{});
  while (symbols.size() > 1) {
    int bestRank = INT_MAX;
    size_t best = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto found = ranks_.find(symbols[i] + " " + symbols[i + 1]);
      if (found != ranks_.end() && found->second < bestRank) {
        bestRank = found->second;
        best = i;
      }
    }
    if (bestRank == INT_MAX) break;
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        ++i;
      } else {
        merged.push_back(symbols[i]);
      }
    }
    symbols = std::move(merged);
  }
  std::vector<int> out;
  for (const auto& symbol : symbols) {
    if (const auto found = ids_.find(symbol); found != ids_.end()) {
      out.push_back(found->second);
      continue;
    }
    // A merged symbol missing from the vocabulary: its characters one by
    // one (every byte's character is a token of a byte-level vocabulary).
    for (const auto& c : characters(symbol).value_or(std::vector<std::string>{})) {
      if (const auto single = ids_.find(c); single != ids_.end()) out.push_back(single->second);
    }
  }
  return out;
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  const std::string repaired = repairUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kPieces), 0, status));
  if (U_FAILURE(status)) return {};
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(repaired);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return {};
  const auto& table = byteTable();
  std::vector<int> out;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status) || end <= start) break;
    std::string piece;
    input.tempSubStringBetween(start, end).toUTF8String(piece);
    std::string mapped;
    for (const unsigned char b : piece) appendUtf8(mapped, table.toChar[b]);
    const auto ids = encodePiece(mapped);
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

}  // namespace tolvo::speech::whisper
