#pragma once
// The network's sizes from a model folder's config.json (the hub's
// WhisperConfig keys): num_mel_bins, vocab_size, d_model, encoder_layers,
// encoder_attention_heads, decoder_layers, decoder_attention_heads,
// max_source_positions, max_target_positions, and encoder_ffn_dim and
// decoder_ffn_dim (four times d_model when absent).
//
// Each size must be a whole number within the bounds below, and d_model a
// multiple of each head count; anything else is an Error naming the file
// and the key.

#include "speech/result.h"
#include "speech/whisper/whisper_model.h"

#include <string>

namespace tolvo::speech::whisper {

// Parses the text of a config.json; `path` names it in errors.
Result<ModelConfig> parseModelConfig(const std::string& text, const std::string& path);

// Reads and parses the file at `path`.
Result<ModelConfig> readModelConfig(const std::string& path);

}  // namespace tolvo::speech::whisper
