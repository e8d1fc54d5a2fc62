#pragma once
// The Whisper network: an encoder over log-mel frames and a text decoder
// with a key-value cache, its weights read through mmap from a model
// folder's model.safetensors, its sizes from the folder's config.json.
//
// Sizes: n_mels mel bins (config "num_mel_bins"), d_model, encoder and
// decoder layers and heads, a vocabulary of vocab_size tokens, at most
// max_source_positions (1500) encoder positions (two mel frames each) and
// max_target_positions (448) decoder positions.
//
// Threads: a Model is immutable once loaded and may be used by several
// threads at once; a DecoderState belongs to one thread at a time. The
// work of each call is split over a pool of `threads` threads (the
// caller's included) that the Model owns; a part of a call that finds the
// pool busy with another thread's call runs on its own thread alone (so
// concurrent calls are correct, not faster). Loading sets the
// process's OpenBLAS to one thread per call (the pool does the splitting),
// which also holds for other users of the BLAS in the process.
//
// Costs (whisper-tiny, 2 threads, bench/whisper-network): encode of a 30 s
// window about 0.3 s (a 10 s window 0.08 s); startDecoder about 25 ms (the
// cross-attention keys and values of every layer) for a new encoder
// output, and a comparison of the outputs (well under 1 ms) when it is the
// output of the last startDecoder or crossAttention call, whose keys and
// values the model keeps (18 MB for a 30 s window of tiny, 37 MB for base);
// a decode step of one token about 4 ms, nearly all of it reading the
// weights.
// Where the processor has AVX2, FMA and F16C, one-token steps read
// half-precision copies of the decoder's weights (made at load when the
// weights are exactly half-precision values, as the published ones are;
// results are the same), about 56 MB for tiny and 97 MB for base.

#include "common/cancellation.h"
#include "speech/result.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::speech::whisper {

struct ModelConfig {
  int numMelBins = 80;
  int vocabSize = 51865;
  int dModel = 384;
  int encoderLayers = 4;
  int encoderHeads = 6;
  int decoderLayers = 4;
  int decoderHeads = 6;
  int encoderFfnDim = 1536;  // config "encoder_ffn_dim": fc1's outputs
  int decoderFfnDim = 1536;  // config "decoder_ffn_dim"
  int maxSourcePositions = 1500;
  int maxTargetPositions = 448;
};

// The encoder's output for one window: positions x dModel, row-major.
struct EncoderOutput {
  int positions = 0;
  std::vector<float> states;
};

// Cross-attention weights of chosen heads for a token sequence: for each
// (layer, head) asked for, tokens x positions weights (after the softmax),
// row-major, in the order asked.
struct CrossAttention {
  int tokens = 0;
  int positions = 0;
  std::vector<std::vector<float>> heads;
};

class Model;

// The decoder's cache for one encoder output: the cross-attention keys and
// values of every layer (computed once) and the self-attention keys and
// values of the tokens fed so far.
class DecoderState {
 public:
  virtual ~DecoderState() = default;
  // Tokens fed so far.
  virtual int length() const = 0;
  // Drops the cached tokens after the first `keep` (to restart a window's
  // decoding from its prompt without computing the cross keys again).
  virtual void truncate(int keep) = 0;
};

class Model {
 public:
  virtual ~Model() = default;

  // Loads folder/config.json and folder/model.safetensors. Fails, with a
  // reason naming the file, when a file is missing, truncated or not what
  // config.json describes (a tensor missing or of the wrong shape or type).
  // Never crashes on a damaged file. `threads` >= 1.
  static Result<std::unique_ptr<Model>> load(const std::string& folder, int threads);

  virtual const ModelConfig& config() const = 0;

  // Encodes `frames` log-mel frames (numMelBins x frames, row-major, each
  // row one mel bin over time); frames is even and at most
  // 2 * maxSourcePositions. The reference always passes 3000 frames (30 s,
  // the audio padded with zeros before the features are made); fewer frames
  // give frames / 2 positions with the first position embeddings. A set
  // `cancellation` ends the work between layers with the error "cancelled".
  virtual Result<EncoderOutput> encode(const float* mel, int frames,
                                       const Cancellation* cancellation = nullptr) const = 0;

  // A fresh decoder cache for `encoded` (which must outlive it).
  virtual std::unique_ptr<DecoderState> startDecoder(const EncoderOutput& encoded) const = 0;

  // Feeds `tokens` after those already in `state` (at most
  // maxTargetPositions in all) and returns the logits (vocabSize floats)
  // after the last of them. Fails when the sequence would grow too long or
  // a token is out of the vocabulary.
  virtual Result<std::vector<float>> decode(DecoderState& state,
                                            std::span<const int> tokens) const = 0;

  // Feeds `tokens` as decode() does and returns the logits after each of
  // them: tokens.size() rows of vocabSize floats, row-major. A guess of
  // several tokens is so checked against the model in one pass over the
  // weights. This default feeds them one at a time.
  virtual Result<std::vector<float>> decodeEach(DecoderState& state,
                                                std::span<const int> tokens) const {
    std::vector<float> all;
    for (const int token : tokens) {
      auto logits = decode(state, std::span<const int>(&token, 1));
      if (!logits) return logits.error();
      all.insert(all.end(), logits->begin(), logits->end());
    }
    return all;
  }

  // Runs the decoder over the whole `tokens` sequence with a fresh cache
  // and returns the cross-attention weights of the (layer, head) pairs
  // asked for (generation_config's alignment_heads), for word times.
  virtual Result<CrossAttention> crossAttention(
      const EncoderOutput& encoded, std::span<const int> tokens,
      std::span<const std::pair<int, int>> heads) const = 0;
};

}  // namespace tolvo::speech::whisper
