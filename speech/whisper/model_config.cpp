#include "speech/whisper/model_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace tolvo::speech::whisper {
namespace {

// Bounds well above every published size (large-v3: 128 mel bins, d_model
// 1280, 32 layers, 20 heads, 51866 tokens) that keep every product of
// sizes the network forms far from overflowing.
constexpr std::int64_t kMaxMelBins = 1024;
constexpr std::int64_t kMaxVocab = 1 << 20;
constexpr std::int64_t kMaxModelDim = 8192;
constexpr std::int64_t kMaxFfnDim = 65536;
constexpr std::int64_t kMaxLayers = 256;
constexpr std::int64_t kMaxHeads = 256;
constexpr std::int64_t kMaxPositions = 1 << 16;
constexpr int kFfnPerModelDim = 4;

struct Reader {
  const nlohmann::json& root;
  const std::string& path;
  std::string problem;

  // Reads root[key] into `out`, unless an earlier key already failed.
  void size(const char* key, std::int64_t maximum, int& out, bool required = true) {
    if (!problem.empty()) return;
    const auto it = root.find(key);
    if (it == root.end()) {
      if (required) problem = path + ": has no \"" + key + "\"";
      return;
    }
    if (!it->is_number_integer()) {
      problem = path + ": \"" + key + "\" is not a whole number";
      return;
    }
    const auto value = it->get<std::int64_t>();
    if (value < 1 || value > maximum) {
      problem = path + ": \"" + key + "\" is " + std::to_string(value) + ", outside 1.." +
                std::to_string(maximum);
      return;
    }
    out = static_cast<int>(value);
  }
};

}  // namespace

Result<ModelConfig> parseModelConfig(const std::string& text, const std::string& path) {
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Error{path + ": not JSON"};
  if (!root.is_object()) return Error{path + ": not a JSON object"};
  ModelConfig config;
  Reader read{root, path, {}};
  read.size("num_mel_bins", kMaxMelBins, config.numMelBins);
  read.size("vocab_size", kMaxVocab, config.vocabSize);
  read.size("d_model", kMaxModelDim, config.dModel);
  read.size("encoder_layers", kMaxLayers, config.encoderLayers);
  read.size("encoder_attention_heads", kMaxHeads, config.encoderHeads);
  read.size("decoder_layers", kMaxLayers, config.decoderLayers);
  read.size("decoder_attention_heads", kMaxHeads, config.decoderHeads);
  read.size("max_source_positions", kMaxPositions, config.maxSourcePositions);
  read.size("max_target_positions", kMaxPositions, config.maxTargetPositions);
  config.encoderFfnDim = kFfnPerModelDim * config.dModel;
  config.decoderFfnDim = kFfnPerModelDim * config.dModel;
  read.size("encoder_ffn_dim", kMaxFfnDim, config.encoderFfnDim, /*required=*/false);
  read.size("decoder_ffn_dim", kMaxFfnDim, config.decoderFfnDim, /*required=*/false);
  if (!read.problem.empty()) return Error{read.problem};
  if (config.dModel % config.encoderHeads != 0) {
    return Error{path + ": \"d_model\" " + std::to_string(config.dModel) +
                 " is not a multiple of \"encoder_attention_heads\" " +
                 std::to_string(config.encoderHeads)};
  }
  if (config.dModel % config.decoderHeads != 0) {
    return Error{path + ": \"d_model\" " + std::to_string(config.dModel) +
                 " is not a multiple of \"decoder_attention_heads\" " +
                 std::to_string(config.decoderHeads)};
  }
  return config;
}

Result<ModelConfig> readModelConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{path + ": cannot open"};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{path + ": cannot read"};
  return parseModelConfig(text.str(), path);
}

}  // namespace tolvo::speech::whisper
