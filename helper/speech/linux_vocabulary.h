#pragma once
// The contextual strings of a recognition on pocketsphinx: the words of
// the vocabulary are made likelier for this one recognition.
//
// - A word the decoder does not know gets a pronunciation: from the
//   model's full dictionary when it is there (the decoder holds only the
//   words of its language model), else from espeak-ng, whose phonemes are
//   mapped onto the model's phone set; a word with no pronunciation is
//   left out.
// - All words of the vocabulary, known and new, then get a share of the
//   language model: a unigram model over them is interpolated with the
//   decoder's (kVocabularyWeight), so that they win where the audio
//   allows them, while every other word keeps nearly all of its
//   probability.
// Runs in the model process (linux_speech_recognizer.cpp), one recognition
// per process, so nothing needs undoing.

#include "common/speech_models.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ps_decoder_s;

namespace tolvo::helper {

// The share of probability the vocabulary model gets.
inline constexpr float kVocabularyWeight = 0.02f;
// Words taken from a vocabulary (as many as the platform recognizer takes
// phrases); each unknown one costs an espeak-ng run.
inline constexpr size_t kMaxVocabularyWords = 100;

// The words of the entries as the dictionary writes them: lower case,
// split at white space, without the punctuation around them; each once;
// words with other marks inside are left out; at most kMaxVocabularyWords.
std::vector<std::string> vocabularyWords(const std::vector<std::string>& entries);

// espeak-ng's phoneme names (its -x output, phonemes separated by "_",
// stress marks included) in the ARPAbet phones of the en-us model, or
// none when a phoneme has no counterpart.
std::optional<std::string> arpabetOf(std::string_view espeakPhonemes);

// Makes the words of `entries` likelier on `ps` (a decoder of `model`).
// Returns false when the decoder's search could not be set up again (the
// recognition then goes on without the vocabulary).
bool applyVocabulary(ps_decoder_s* ps, const speech::ModelFiles& model,
                     const std::vector<std::string>& entries);

}  // namespace tolvo::helper
