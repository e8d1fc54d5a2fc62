#pragma once
// Loading a pocketsphinx decoder for one model folder (speech_models.h),
// the one way tolvo-stt and the helper's speech checks both make theirs.
//
// Settings, measured on the LibriVox recordings of pocketsphinx-testdata:
// -maxhmmpf 3000 keeps the default's accuracy at about 60 % of its CPU;
// -bestpath gives meaningful word posteriors for confidences; -dither
// avoids numerical trouble on digital silence.
//
// Start-up: most of a load is spent on the dictionary (134,000 words in
// Debian's en-us model), whose every word the search sets up, although
// only the 72,500 words that the language model knows can ever be
// recognised. The decoder therefore gets only the dictionary entries of
// words in its language model (with their alternative pronunciations):
// the same search, about a quarter less set-up. A dictionary that shares
// no word with the language model, or whose words the decoder did not
// take (phones the acoustic model lacks), would recognise nothing: such a
// model does not load, and neither does one whose files are damaged in a
// way that the library would not notice (speech_models.h: modelDamage). The cut is kept in
// $XDG_CACHE_HOME/tolvo (else ~/.cache/tolvo) under a name made of the
// model files' identity and its own size; a load that finds it reads the
// language model on a second thread while the decoder reads the rest, and
// that thread also makes the model set that the search wraps the language
// model in (about a fifth of a load), which the search then takes instead
// of making it itself.
//
// The library reads the files itself and ends the process (exit) or
// crashes on some damaged ones; callers that must answer for that isolate
// the load (process_guard.h). Any thread, one load at a time (the
// library keeps some state, such as its random numbers, process-wide).

#include "common/speech_models.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ps_decoder_s;
struct ngram_model_s;

namespace tolvo::speech {

struct LoadedDecoder {
  ps_decoder_s* decoder = nullptr;  // owned by the caller: ps_free
  double frameRate = 100.0;         // feature frames per second
  std::string error;                // set when decoder is null
};

// What a decoder is made for. Whole files are searched twice: the second
// pass (fwdflat) rescores the words of the first, the most accurate way.
// Live streams are searched once, so that an utterance's final comes as
// soon as it ends; a decoder made for them alone skips setting up the
// second pass (about a third of a load). A decoder for whole files can
// serve streams too, on a second search made when the first stream comes
// (the progressive module of tolvo-stt).
enum class DecoderUse { wholeFiles, liveStreams };

// Whether a decoder was made from `model` before, from these very files
// (path, size, modification time and inode of each one the library reads,
// and of the library's own file): a load that makes its decoder leaves a
// stamp so named in the cache folder. A model changed, replaced or damaged
// since has another identity and must be loaded again to be known.
bool loadedBefore(const ModelFiles& model);

// A decoder for `model`, its search selected, ready for ps_start_stream().
LoadedDecoder loadDecoder(const ModelFiles& model, DecoderUse use = DecoderUse::wholeFiles);

// Why `model` makes no decoder, or none when it does: known without a load
// from the stamp of an earlier one (loadedBefore), else found by loading
// it in a child process, so that a library that crashes or exits on the
// files ends only that child; a load that takes longer than `wait` counts
// as failed. For the questions whether a model is ready, not for
// recognition. Any thread, before or between loads.
std::optional<std::string> whyModelDoesNotLoad(const ModelFiles& model,
                                               std::chrono::milliseconds wait);

// How many searches took the model set made beside their decoder's
// reading (for the tests: the set is made early, not twice).
long searchSetsMadeEarly();

// A word that a vocabulary makes likelier: as the decoder's dictionary
// writes it, and for a word the dictionary lacks, its pronunciation in the
// model's phones ("N AA K IY"); empty phones for a word it has.
struct VocabularyWord {
  std::string spelling;
  std::string phones;
};

// Makes `words` likelier on `ps`, a decoder from loadDecoder not yet given
// a vocabulary: the words with phones join its dictionary, and all of them
// get `share` (between 0 and 1, exclusive) of the language model's
// probability, through a model of them alone interpolated with the
// decoder's own; the decoder then searches with that under `searchName`.
// A word whose phones the model lacks, or one with phones that the
// dictionary already has, is left out. Returns what went wrong (the
// decoder then searches as before), or nothing.
//
// The new words join the vocabulary model only, never the decoder's own
// language model: the library's binary language models look up a word
// added after they were built as if it were one of theirs, which reads
// past their tables (a crash, or other words) once a few such words are
// the history of a word.
std::optional<std::string> addVocabulary(ps_decoder_s* ps, const std::vector<VocabularyWord>& words,
                                         float share, const std::string& searchName);

// How many language models read by loads are still alive, each with the
// log math it scores with (for the tests: kept while the model lives,
// freed with it).
size_t languageModelLogmathsKept();

// The lines of dictionary text `text` whose word (without a "(2)"
// alternative number) `known` accepts, in their order.
std::string dictionaryEntriesOf(std::string_view text, const std::function<bool(std::string_view)>& known);

}  // namespace tolvo::speech
