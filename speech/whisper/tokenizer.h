#pragma once
// The byte-level BPE tokenizer of Whisper-family models: vocab.json (token
// -> id, tokens written through the GPT-2 byte-to-character table),
// merges.txt (the merge rules, highest priority first) and
// added_tokens.json (the special tokens: <|startoftranscript|>, the
// language and task tokens, <|notimestamps|>, the timestamps...).
//
// decode() turns text token ids back into UTF-8 (special tokens are
// skipped); encode() turns a prompt's text into ids: the GPT-2
// pre-tokenisation (contractions, runs of letters, of digits, of other
// characters, of spaces, each optionally after one space) and then, inside
// each piece, the merges by rank. Special tokens are never produced by
// encode(): "<|en|>" in a prompt is plain text.
//
// Threads: immutable once loaded; any thread may use it.

#include "speech/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvo::speech::whisper {

class Tokenizer {
 public:
  // Reads folder/vocab.json, folder/merges.txt and folder/added_tokens.json
  // (which may be missing when vocab.json holds every token) for a model
  // whose logits cover `vocabSize` ids. Fails with a reason naming the
  // file when one is missing or damaged, or holds an id of vocabSize or
  // more (checked as the ids are read: no id sizes an allocation).
  static Result<Tokenizer> load(const std::string& folder, int vocabSize);

  // The same from the files' contents.
  static Result<Tokenizer> fromText(std::string_view vocabJson, std::string_view merges,
                                    std::string_view addedTokensJson, int vocabSize);

  // What a decoder needs and this vocabulary lacks, as a reason; nullopt
  // when nothing is missing. It needs a token for each of the 256 bytes
  // (so that any text the network writes can be spelled) and a token for
  // every id up to nonTimestampEnd(): a gap there is a token the network
  // can write that reads as nothing.
  std::optional<std::string> missingForDecoding() const;

  // One more than the highest id that is not a timestamp token
  // ("<|1.00|>"): the text and control tokens lie below it.
  int nonTimestampEnd() const { return nonTimestampEnd_; }

  // The id of a token by its written form ("<|en|>", "Ġthe"), if known.
  std::optional<int> id(std::string_view token) const;

  // One more than the highest id.
  int size() const { return static_cast<int>(bytes_.size()); }

  // Whether `id` is a special token (from added_tokens.json, or written
  // "<|...|>").
  bool isSpecial(int id) const;

  // The UTF-8 bytes a text token stands for; empty for special tokens and
  // unknown ids. A token may hold part of a character.
  const std::string& bytes(int id) const;

  // The written form of special token `id` ("<|en|>"); empty for others.
  const std::string& specialName(int id) const;

  // The text of `ids`, special tokens skipped. The bytes as the tokens
  // give them: the caller repairs ill-formed UTF-8 where it needs to.
  std::string decode(std::span<const int> ids) const;

  // The ids of `text` (ill-formed UTF-8 is repaired first).
  std::vector<int> encode(std::string_view text) const;

 private:
  std::vector<int> encodePiece(const std::string& mapped) const;

  std::vector<std::string> bytes_;              // by id
  std::vector<std::string> specialNames_;       // by id, empty for text tokens
  std::unordered_map<std::string, int> ids_;    // written form -> id
  std::unordered_map<std::string, int> ranks_;  // "left right" -> merge rank
  int nonTimestampEnd_ = 0;
};

}  // namespace tolvo::speech::whisper
