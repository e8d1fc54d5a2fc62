#include "speech/whisper/whisper_model.h"

#include "speech/whisper/half_kernels.h"
#include "speech/whisper/model_config.h"
#include "speech/whisper/safetensors.h"
#include "speech/whisper/tensor_ops.h"
#include "speech/whisper/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace tolvo::speech::whisper {
namespace {

using ops::Linear;

constexpr int kConvKernel = 3;
// Each encoder position covers this many mel frames (conv2's stride).
constexpr int kFramesPerPosition = 2;
constexpr std::size_t kFiniteCheckBlock = 4096;
// More threads than any machine's cores only cost memory and switches.
constexpr int kMaxThreads = 1024;
// Attention runs in parts of one head and this many queries, whose scores
// (rows x keys) stay in the core's cache between their three steps.
constexpr int kAttentionRows = 64;
// Rows of a weight matrix converted to half precision in one part of the
// load's parallel loop.
constexpr int kHalfRowsPerPart = 2048;
// Tokens of room a decoder state's self-attention cache starts with; it
// doubles when full.
constexpr std::size_t kFirstSelfRoom = 64;
// Attention work (multiply-adds) below which it runs on the calling thread.
constexpr double kMinParallelAttention = 1 << 16;

struct Norm {
  const float* gain = nullptr;
  const float* bias = nullptr;
};

struct Attention {
  Linear q, k, v, out;
};

struct EncoderLayer {
  Norm attnNorm;
  Attention attn;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm selfNorm;
  Attention self;
  Norm crossNorm;
  Attention cross;
  Norm ffnNorm;
  Linear fc1, fc2;
};

bool allFinite(const float* x, std::size_t count) {
  // Summing x * 0 gives 0 for finite values and NaN otherwise, in a loop
  // without branches.
  for (std::size_t begin = 0; begin < count; begin += kFiniteCheckBlock) {
    const std::size_t end = std::min(count, begin + kFiniteCheckBlock);
    float probe = 0.0f;
    for (std::size_t i = begin; i < end; ++i) probe += x[i] * 0.0f;
    if (probe != 0.0f) return false;
  }
  return true;
}

std::string shapeText(std::initializer_list<std::int64_t> shape) {
  std::string text = "[";
  for (auto it = shape.begin(); it != shape.end(); ++it) {
    if (it != shape.begin()) text += ", ";
    text += std::to_string(*it);
  }
  return text + "]";
}

// Takes the network's tensors from the file one by one, keeping the first
// problem found; after one, every further call returns nullptr.
class WeightReader {
 public:
  WeightReader(SafetensorsFile& file, std::string configPath)
      : file_(file), configPath_(std::move(configPath)) {}

  const float* get(const std::string& name, std::initializer_list<std::int64_t> shape) {
    if (!problem_.empty()) return nullptr;
    const TensorInfo* info = file_.find(name);
    if (info && !std::equal(info->shape.begin(), info->shape.end(), shape.begin(), shape.end())) {
      std::vector<std::int64_t> actual = info->shape;
      std::string actualText = "[";
      for (std::size_t i = 0; i < actual.size(); ++i) {
        actualText += (i ? ", " : "") + std::to_string(actual[i]);
      }
      problem_ = file_.path() + ": tensor '" + name + "' has the shape " + actualText +
                 "] where the sizes in " + configPath_ + " need " + shapeText(shape);
      return nullptr;
    }
    auto data = file_.floats(name, std::span<const std::int64_t>(shape.begin(), shape.size()));
    if (!data) {
      problem_ = data.error().text;
      return nullptr;
    }
    return *data;
  }

  Linear linear(const std::string& prefix, int in, int out, bool bias = true) {
    Linear layer;
    layer.in = in;
    layer.out = out;
    layer.weight = get(prefix + ".weight", {out, in});
    if (bias) layer.bias = get(prefix + ".bias", {out});
    return layer;
  }

  Norm norm(const std::string& prefix, int d) {
    Norm n;
    n.gain = get(prefix + ".weight", {d});
    n.bias = get(prefix + ".bias", {d});
    return n;
  }

  // q, k, v and out projections of d x d; k has no bias.
  Attention attention(const std::string& prefix, int d) {
    Attention a;
    a.q = linear(prefix + ".q_proj", d, d);
    a.k = linear(prefix + ".k_proj", d, d, /*bias=*/false);
    a.v = linear(prefix + ".v_proj", d, d);
    a.out = linear(prefix + ".out_proj", d, d);
    return a;
  }

  const std::string& problem() const { return problem_; }

 private:
  SafetensorsFile& file_;
  std::string configPath_;
  std::string problem_;
};

// f(), with an allocation that failed (or any other exception of the
// standard library) as an Error rather than an exception.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Error{"the network ran out of memory"};
  } catch (const std::exception& e) {
    return Error{std::string("the network failed: ") + e.what()};
  }
}

class WhisperModel;

// The cross-attention keys and values of every decoder layer for one
// encoder output (positions x d each), with that output, by which a later
// request for the same output finds them.
struct CrossCache {
  std::vector<float> encoded;
  std::vector<std::vector<float>> k, v;
};

class State final : public DecoderState {
 public:
  int length() const override { return length_; }
  void truncate(int keep) override { length_ = std::clamp(keep, 0, length_); }

  const WhisperModel* owner = nullptr;
  std::string invalid;  // why this state cannot decode, when it cannot
  int positions = 0;
  int length_ = 0;
  // The cross-attention keys and values of the encoder output, and per
  // decoder layer the self-attention keys and values of the tokens so far
  // (grown as tokens come, up to maxTargetPositions x d: a window's few
  // dozen tokens need a small part of it).
  std::shared_ptr<const CrossCache> cross;
  std::vector<std::vector<float>> selfK, selfV;
};

// Where the decoder copies the cross-attention weights it is asked for.
struct Capture {
  std::map<std::pair<int, int>, std::vector<std::size_t>> slots;  // (layer, head) -> outputs
  std::vector<std::vector<float>>* out = nullptr;
};

class WhisperModel final : public Model {
 public:
  const ModelConfig& config() const override { return config_; }
  Result<EncoderOutput> encode(const float* mel, int frames,
                               const Cancellation* cancellation = nullptr) const override;
  std::unique_ptr<DecoderState> startDecoder(const EncoderOutput& encoded) const override;
  Result<std::vector<float>> decode(DecoderState& state,
                                    std::span<const int> tokens) const override;
  Result<std::vector<float>> decodeEach(DecoderState& state,
                                        std::span<const int> tokens) const override;
  Result<CrossAttention> crossAttention(
      const EncoderOutput& encoded, std::span<const int> tokens,
      std::span<const std::pair<int, int>> heads) const override;

  static Result<std::unique_ptr<Model>> create(const std::string& folder, int threads);

 private:
  Result<EncoderOutput> encodeUnguarded(const float* mel, int frames,
                                        const Cancellation* cancellation) const;
  void fillState(State& state, const EncoderOutput& encoded) const;
  // The cross-attention keys and values for `encoded`: those of the last
  // call when its encoder output was the same (a window's decoding, its
  // language detection and its word times all start from one output),
  // else computed and kept for the next call.
  std::shared_ptr<const CrossCache> crossCacheFor(const EncoderOutput& encoded) const;
  Result<CrossAttention> crossAttentionUnguarded(
      const EncoderOutput& encoded, std::span<const int> tokens,
      std::span<const std::pair<int, int>> heads) const;
  // Feeds tokens into the state; returns the logits after the last one
  // when `logits` is true (after each one as well when `everyToken` is),
  // else an empty vector, copying cross-attention weights into `capture`
  // when given.
  Result<std::vector<float>> run(State& state, std::span<const int> tokens, bool logits,
                                 const Capture* capture, bool everyToken = false) const;
  // Multi-head attention of `rows` queries (rows x d) over `keys` keys and
  // values (keys x d) into out (rows x d); with causalFrom > 0, query r sees
  // only the first causalFrom + r keys.
  void attend(const float* q, int rows, const float* k, const float* v, int keys, int heads,
              int causalFrom, float* out, const Capture* capture, int layer, int row0) const;

  ModelConfig config_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<SafetensorsFile> file_;
  Linear conv1_, conv2_;
  const float* encoderPositions_ = nullptr;
  std::vector<EncoderLayer> encoderLayers_;
  Norm encoderNorm_;
  const float* tokenEmbedding_ = nullptr;
  const float* decoderPositions_ = nullptr;
  std::vector<DecoderLayer> decoderLayers_;
  Norm decoderNorm_;
  Linear logits_;
  mutable std::mutex crossMutex_;
  mutable std::shared_ptr<const CrossCache> lastCross_;  // guarded by crossMutex_
  // Half-precision copies of the weights a decoder step reads.
  std::vector<std::unique_ptr<std::uint16_t[]>> halves_;
};

Result<std::unique_ptr<Model>> WhisperModel::create(const std::string& folder, int threads) {
  if (threads < 1 || threads > kMaxThreads) {
    return Error{"the network takes 1 to " + std::to_string(kMaxThreads) + " threads, not " +
                 std::to_string(threads)};
  }
  ops::useSingleThreadedBlas();
  const std::string configPath = folder + "/config.json";
  auto config = readModelConfig(configPath);
  if (!config) return config.error();
  auto file = SafetensorsFile::open(folder + "/model.safetensors");
  if (!file) return file.error();

  auto model = std::make_unique<WhisperModel>();
  model->config_ = *config;

  model->file_ = std::move(*file);
  const ModelConfig& c = model->config_;
  const int d = c.dModel;
  WeightReader read(*model->file_, configPath);

  model->conv1_.in = c.numMelBins * kConvKernel;
  model->conv1_.out = d;
  model->conv1_.weight = read.get("model.encoder.conv1.weight", {d, c.numMelBins, kConvKernel});
  model->conv1_.bias = read.get("model.encoder.conv1.bias", {d});
  model->conv2_.in = d * kConvKernel;
  model->conv2_.out = d;
  model->conv2_.weight = read.get("model.encoder.conv2.weight", {d, d, kConvKernel});
  model->conv2_.bias = read.get("model.encoder.conv2.bias", {d});
  model->encoderPositions_ =
      read.get("model.encoder.embed_positions.weight", {c.maxSourcePositions, d});
  for (int l = 0; l < c.encoderLayers; ++l) {
    const std::string p = "model.encoder.layers." + std::to_string(l);
    EncoderLayer layer;
    layer.attnNorm = read.norm(p + ".self_attn_layer_norm", d);
    layer.attn = read.attention(p + ".self_attn", d);
    layer.ffnNorm = read.norm(p + ".final_layer_norm", d);
    layer.fc1 = read.linear(p + ".fc1", d, c.encoderFfnDim);
    layer.fc2 = read.linear(p + ".fc2", c.encoderFfnDim, d);
    model->encoderLayers_.push_back(layer);
  }
  model->encoderNorm_ = read.norm("model.encoder.layer_norm", d);

  model->tokenEmbedding_ = read.get("model.decoder.embed_tokens.weight", {c.vocabSize, d});
  model->decoderPositions_ =
      read.get("model.decoder.embed_positions.weight", {c.maxTargetPositions, d});
  for (int l = 0; l < c.decoderLayers; ++l) {
    const std::string p = "model.decoder.layers." + std::to_string(l);
    DecoderLayer layer;
    layer.selfNorm = read.norm(p + ".self_attn_layer_norm", d);
    layer.self = read.attention(p + ".self_attn", d);
    layer.crossNorm = read.norm(p + ".encoder_attn_layer_norm", d);
    layer.cross = read.attention(p + ".encoder_attn", d);
    layer.ffnNorm = read.norm(p + ".final_layer_norm", d);
    layer.fc1 = read.linear(p + ".fc1", d, c.decoderFfnDim);
    layer.fc2 = read.linear(p + ".fc2", c.decoderFfnDim, d);
    model->decoderLayers_.push_back(layer);
  }
  model->decoderNorm_ = read.norm("model.decoder.layer_norm", d);
  // The published models tie the output projection to the token embedding;
  // a file that carries its own proj_out uses that.
  model->logits_.weight = model->file_->find("proj_out.weight")
                             ? read.get("proj_out.weight", {c.vocabSize, d})
                             : model->tokenEmbedding_;
  model->logits_.in = d;
  model->logits_.out = c.vocabSize;
  if (!read.problem().empty()) return Error{read.problem()};

  model->pool_ = std::make_unique<ThreadPool>(threads);
  if (half::available()) {
    // The copies are made in parts of kHalfRowsPerPart rows over the pool;
    // a copy any of whose values is not exact is dropped.
    struct Copy {
      Linear* layer = nullptr;
      std::unique_ptr<std::uint16_t[]> halves;
      std::atomic<bool> exact{true};
    };
    std::vector<std::unique_ptr<Copy>> copies;
    std::vector<std::pair<std::size_t, int>> parts;  // (copy, first row)
    auto halve = [&](Linear& layer) {
      auto copy = std::make_unique<Copy>();
      copy->layer = &layer;
      copy->halves = std::make_unique_for_overwrite<std::uint16_t[]>(
          static_cast<std::size_t>(layer.in) * layer.out);
      for (int row = 0; row < layer.out; row += kHalfRowsPerPart) parts.emplace_back(copies.size(), row);
      copies.push_back(std::move(copy));
    };
    for (DecoderLayer& layer : model->decoderLayers_) {
      for (Linear* l : {&layer.self.q, &layer.self.k, &layer.self.v, &layer.self.out,
                        &layer.cross.q, &layer.cross.out, &layer.fc1, &layer.fc2}) {
        halve(*l);
      }
    }
    halve(model->logits_);
    model->pool_->run(static_cast<int>(parts.size()), [&](int index) {
      Copy& copy = *copies[parts[static_cast<std::size_t>(index)].first];
      if (!copy.exact.load(std::memory_order_relaxed)) return;
      const Linear& layer = *copy.layer;
      const int first = parts[static_cast<std::size_t>(index)].second;
      const int rows = std::min(kHalfRowsPerPart, layer.out - first);
      const std::size_t offset = static_cast<std::size_t>(first) * layer.in;
      if (!half::toHalfExactly(layer.weight + offset, static_cast<std::size_t>(rows) * layer.in,
                               copy.halves.get() + offset)) {
        copy.exact.store(false, std::memory_order_relaxed);
      }
    });
    for (auto& copy : copies) {
      if (!copy->exact.load(std::memory_order_relaxed)) continue;
      copy->layer->weightHalf = copy->halves.get();
      model->halves_.push_back(std::move(copy->halves));
    }
  }
  return std::unique_ptr<Model>(std::move(model));
}

Result<EncoderOutput> WhisperModel::encode(const float* mel, int frames,
                                           const Cancellation* cancellation) const {
  return guarded([&] { return encodeUnguarded(mel, frames, cancellation); });
}

Result<EncoderOutput> WhisperModel::encodeUnguarded(const float* mel, int frames,
                                                    const Cancellation* cancellation) const {
  const ModelConfig& c = config_;
  const int maxFrames = kFramesPerPosition * c.maxSourcePositions;
  if (!mel) return Error{"the encoder was given no mel frames"};
  if (frames <= 0 || frames % kFramesPerPosition != 0 || frames > maxFrames) {
    return Error{"the encoder takes an even number of mel frames from 2 to " +
                 std::to_string(maxFrames) + ", not " + std::to_string(frames)};
  }
  const std::size_t F = static_cast<std::size_t>(frames);
  const std::size_t melBins = static_cast<std::size_t>(c.numMelBins);
  if (!allFinite(mel, melBins * F)) return Error{"the mel frames hold a value that is not finite"};

  const int P = frames / kFramesPerPosition;
  const std::size_t d = static_cast<std::size_t>(c.dModel);
  ThreadPool& pool = *pool_;

  // conv1 (kernel 3, padding 1) as one product: each frame's column holds
  // the mel bins of frames t-1, t, t+1, in the weight's [in][k] order.
  std::vector<float> columns(F * melBins * kConvKernel);
  for (std::size_t i = 0; i < melBins; ++i) {
    const float* row = mel + i * F;
    for (int k = 0; k < kConvKernel; ++k) {
      for (std::size_t f = 0; f < F; ++f) {
        const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(f) + k - 1;
        columns[f * melBins * kConvKernel + i * kConvKernel + k] =
            (src >= 0 && src < static_cast<std::ptrdiff_t>(F)) ? row[src] : 0.0f;
      }
    }
  }
  std::vector<float> hidden(F * d);
  ops::linear(pool, conv1_, columns.data(), frames, hidden.data());
  ops::gelu(pool, hidden.data(), hidden.size());

  // conv2 (kernel 3, stride 2, padding 1): position p sees frames 2p-1..2p+1.
  columns.assign(static_cast<std::size_t>(P) * d * kConvKernel, 0.0f);
  for (int p = 0; p < P; ++p) {
    float* col = columns.data() + static_cast<std::size_t>(p) * d * kConvKernel;
    for (int k = 0; k < kConvKernel; ++k) {
      const int src = kFramesPerPosition * p + k - 1;
      if (src < 0 || src >= frames) continue;
      const float* in = hidden.data() + static_cast<std::size_t>(src) * d;
      for (std::size_t i = 0; i < d; ++i) col[i * kConvKernel + k] = in[i];
    }
  }
  std::vector<float> x(static_cast<std::size_t>(P) * d);
  ops::linear(pool, conv2_, columns.data(), P, x.data());
  ops::gelu(pool, x.data(), x.size());
  ops::addInPlace(x.data(), encoderPositions_, x.size());

  std::vector<float> normed(x.size()), q(x.size()), k(x.size()), v(x.size()), attn(x.size());
  std::vector<float> ffn(static_cast<std::size_t>(P) * c.encoderFfnDim);
  for (const EncoderLayer& layer : encoderLayers_) {
    if (cancellation != nullptr && cancellation->isCancelled()) return Error{"cancelled"};
    ops::layerNorm(pool, x.data(), P, c.dModel, layer.attnNorm.gain, layer.attnNorm.bias, normed.data());
    ops::linear(pool, layer.attn.q, normed.data(), P, q.data());
    ops::linear(pool, layer.attn.k, normed.data(), P, k.data());
    ops::linear(pool, layer.attn.v, normed.data(), P, v.data());
    attend(q.data(), P, k.data(), v.data(), P, c.encoderHeads, 0, attn.data(), nullptr, 0, 0);
    ops::linear(pool, layer.attn.out, attn.data(), P, x.data(), /*accumulate=*/true);
    ops::layerNorm(pool, x.data(), P, c.dModel, layer.ffnNorm.gain, layer.ffnNorm.bias, normed.data());
    ops::linear(pool, layer.fc1, normed.data(), P, ffn.data());
    ops::gelu(pool, ffn.data(), ffn.size());
    ops::linear(pool, layer.fc2, ffn.data(), P, x.data(), /*accumulate=*/true);
  }
  EncoderOutput out;
  out.positions = P;
  out.states.resize(x.size());
  ops::layerNorm(pool, x.data(), P, c.dModel, encoderNorm_.gain, encoderNorm_.bias, out.states.data());
  if (!allFinite(out.states.data(), out.states.size())) {
    return Error{file_->path() + ": the encoder's output is not finite (damaged weights?)"};
  }
  return out;
}

void WhisperModel::attend(const float* q, int rows, const float* k, const float* v, int keys,
                          int heads, int causalFrom, float* out, const Capture* capture, int layer,
                          int row0) const {
  const int d = config_.dModel;
  const int headDim = d / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  const int blocks = (rows + kAttentionRows - 1) / kAttentionRows;
  auto part = [&](int index) {
    const int h = index % heads;
    const int first = index / heads * kAttentionRows;
    const int count = std::min(rows, first + kAttentionRows) - first;
    const int offset = h * headDim;
    thread_local std::vector<float> scratch;
    const std::size_t need = static_cast<std::size_t>(count) * keys;
    if (scratch.size() < need) scratch.resize(need);
    float* scores = scratch.data();
    const float* queries = q + static_cast<std::size_t>(first) * d + offset;
    ops::gemmNT(count, keys, headDim, scale, queries, d, k + offset, d, 0.0f, scores, keys);
    ops::softmaxRows(scores, count, keys, keys, causalFrom > 0 ? causalFrom + first : 0);
    if (capture) {
      const auto slot = capture->slots.find({layer, h});
      if (slot != capture->slots.end()) {
        for (std::size_t target : slot->second) {
          std::memcpy((*capture->out)[target].data() + static_cast<std::size_t>(row0 + first) * keys,
                      scores, sizeof(float) * need);
        }
      }
    }
    ops::gemmNN(count, headDim, keys, scores, keys, v + offset, d,
                out + static_cast<std::size_t>(first) * d + offset, d);
  };
  const int parts = heads * blocks;
  if (2.0 * rows * keys * d < kMinParallelAttention) {
    for (int i = 0; i < parts; ++i) part(i);
  } else {
    pool_->run(parts, part);
  }
}

std::unique_ptr<DecoderState> WhisperModel::startDecoder(const EncoderOutput& encoded) const {
  auto state = std::make_unique<State>();
  state->owner = this;
  try {
    fillState(*state, encoded);
  } catch (const std::exception& e) {
    state->cross.reset();
    state->selfK.clear();
    state->selfV.clear();
    state->invalid = std::string("the decoder's cache could not be made: ") + e.what();
  }
  return state;
}

void WhisperModel::fillState(State& state, const EncoderOutput& encoded) const {
  const ModelConfig& c = config_;
  const std::size_t d = static_cast<std::size_t>(c.dModel);
  if (encoded.positions < 1 || encoded.positions > c.maxSourcePositions ||
      encoded.states.size() != static_cast<std::size_t>(encoded.positions) * d) {
    state.invalid = "the encoder output has " + std::to_string(encoded.positions) +
                    " positions and " + std::to_string(encoded.states.size()) +
                    " values, not what this network makes";
    return;
  }
  if (!allFinite(encoded.states.data(), encoded.states.size())) {
    state.invalid = "the encoder output holds a value that is not finite";
    return;
  }
  const int P = encoded.positions;
  state.positions = P;
  state.cross = crossCacheFor(encoded);
  for (std::size_t l = 0; l < decoderLayers_.size(); ++l) {
    state.selfK.emplace_back();
    state.selfV.emplace_back();
  }
}

std::shared_ptr<const CrossCache> WhisperModel::crossCacheFor(const EncoderOutput& encoded) const {
  {
    std::lock_guard lock(crossMutex_);
    if (lastCross_ && lastCross_->encoded == encoded.states) return lastCross_;
  }
  const std::size_t d = static_cast<std::size_t>(config_.dModel);
  const int P = encoded.positions;
  auto cache = std::make_shared<CrossCache>();
  cache->encoded = encoded.states;
  for (const DecoderLayer& layer : decoderLayers_) {
    std::vector<float> k(static_cast<std::size_t>(P) * d), v(k.size());
    ops::linear(*pool_, layer.cross.k, encoded.states.data(), P, k.data());
    ops::linear(*pool_, layer.cross.v, encoded.states.data(), P, v.data());
    cache->k.push_back(std::move(k));
    cache->v.push_back(std::move(v));
  }
  std::lock_guard lock(crossMutex_);
  lastCross_ = cache;
  return cache;
}

Result<std::vector<float>> WhisperModel::decode(DecoderState& state,
                                                std::span<const int> tokens) const {
  auto* s = dynamic_cast<State*>(&state);
  if (!s || s->owner != this) return Error{"the decoder state belongs to another network"};
  return guarded([&] { return run(*s, tokens, /*logits=*/true, nullptr); });
}

Result<std::vector<float>> WhisperModel::decodeEach(DecoderState& state,
                                                    std::span<const int> tokens) const {
  auto* s = dynamic_cast<State*>(&state);
  if (!s || s->owner != this) return Error{"the decoder state belongs to another network"};
  return guarded([&] { return run(*s, tokens, /*logits=*/true, nullptr, /*everyToken=*/true); });
}

Result<std::vector<float>> WhisperModel::run(State& s, std::span<const int> tokens, bool logits,
                                             const Capture* capture, bool everyToken) const {
  const ModelConfig& c = config_;
  if (!s.invalid.empty()) return Error{s.invalid};
  if (tokens.empty()) return Error{"the decoder was given no tokens"};
  const int past = s.length_;
  if (tokens.size() > static_cast<std::size_t>(c.maxTargetPositions - past)) {
    return Error{"the decoder holds at most " + std::to_string(c.maxTargetPositions) +
                 " tokens; it has " + std::to_string(past) + " and was given " +
                 std::to_string(tokens.size()) + " more"};
  }
  for (int token : tokens) {
    if (token < 0 || token >= c.vocabSize) {
      return Error{"the token " + std::to_string(token) + " is outside the vocabulary of " +
                   std::to_string(c.vocabSize)};
    }
  }
  const int M = static_cast<int>(tokens.size());
  const std::size_t d = static_cast<std::size_t>(c.dModel);
  ThreadPool& pool = *pool_;
  const int total = past + M;

  std::vector<float> x(M * d), normed(M * d), q(M * d), attn(M * d);
  std::vector<float> ffn(static_cast<std::size_t>(M) * c.decoderFfnDim);
  for (int i = 0; i < M; ++i) {
    const float* token = tokenEmbedding_ + static_cast<std::size_t>(tokens[i]) * d;
    const float* position = decoderPositions_ + static_cast<std::size_t>(past + i) * d;
    for (std::size_t j = 0; j < d; ++j) x[i * d + j] = token[j] + position[j];
  }
  for (std::size_t l = 0; l < decoderLayers_.size(); ++l) {
    const DecoderLayer& layer = decoderLayers_[l];
    if (s.selfK[l].size() < static_cast<std::size_t>(total) * d) {
      const std::size_t doubled = std::max(kFirstSelfRoom, 2 * s.selfK[l].size() / d);
      const std::size_t room = std::min(std::max(static_cast<std::size_t>(total), doubled),
                                        static_cast<std::size_t>(c.maxTargetPositions));
      s.selfK[l].resize(room * d);
      s.selfV[l].resize(room * d);
    }
    float* selfK = s.selfK[l].data();
    float* selfV = s.selfV[l].data();
    ops::layerNorm(pool, x.data(), M, c.dModel, layer.selfNorm.gain, layer.selfNorm.bias, normed.data());
    ops::linear(pool, layer.self.q, normed.data(), M, q.data());
    ops::linear(pool, layer.self.k, normed.data(), M, selfK + past * d);
    ops::linear(pool, layer.self.v, normed.data(), M, selfV + past * d);
    attend(q.data(), M, selfK, selfV, total, c.decoderHeads, past + 1, attn.data(), nullptr, 0, 0);
    ops::linear(pool, layer.self.out, attn.data(), M, x.data(), /*accumulate=*/true);

    ops::layerNorm(pool, x.data(), M, c.dModel, layer.crossNorm.gain, layer.crossNorm.bias, normed.data());
    ops::linear(pool, layer.cross.q, normed.data(), M, q.data());
    attend(q.data(), M, s.cross->k[l].data(), s.cross->v[l].data(), s.positions, c.decoderHeads, 0,
           attn.data(), capture, static_cast<int>(l), past);
    ops::linear(pool, layer.cross.out, attn.data(), M, x.data(), /*accumulate=*/true);

    ops::layerNorm(pool, x.data(), M, c.dModel, layer.ffnNorm.gain, layer.ffnNorm.bias, normed.data());
    ops::linear(pool, layer.fc1, normed.data(), M, ffn.data());
    ops::gelu(pool, ffn.data(), ffn.size());
    ops::linear(pool, layer.fc2, ffn.data(), M, x.data(), /*accumulate=*/true);
  }
  if (!logits) {
    s.length_ = total;
    return std::vector<float>{};
  }

  const int rows = everyToken ? M : 1;
  const float* first = x.data() + (M - rows) * d;
  ops::layerNorm(pool, first, rows, c.dModel, decoderNorm_.gain, decoderNorm_.bias, normed.data());
  std::vector<float> out(static_cast<std::size_t>(rows) * c.vocabSize);
  ops::linear(pool, logits_, normed.data(), rows, out.data());
  if (!allFinite(out.data(), out.size())) {
    return Error{file_->path() + ": the decoder's logits are not finite (damaged weights?)"};
  }
  s.length_ = total;
  return out;
}

Result<CrossAttention> WhisperModel::crossAttention(
    const EncoderOutput& encoded, std::span<const int> tokens,
    std::span<const std::pair<int, int>> heads) const {
  return guarded([&] { return crossAttentionUnguarded(encoded, tokens, heads); });
}

Result<CrossAttention> WhisperModel::crossAttentionUnguarded(
    const EncoderOutput& encoded, std::span<const int> tokens,
    std::span<const std::pair<int, int>> heads) const {
  const ModelConfig& c = config_;
  CrossAttention result;
  Capture capture;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const auto [layer, head] = heads[i];
    if (layer < 0 || layer >= c.decoderLayers || head < 0 || head >= c.decoderHeads) {
      return Error{"no cross-attention head (" + std::to_string(layer) + ", " +
                   std::to_string(head) + "): the decoder has " + std::to_string(c.decoderLayers) +
                   " layers of " + std::to_string(c.decoderHeads) + " heads"};
    }
    capture.slots[{layer, head}].push_back(i);
  }
  auto state = startDecoder(encoded);
  auto& s = static_cast<State&>(*state);
  if (!s.invalid.empty()) return Error{s.invalid};
  result.tokens = static_cast<int>(tokens.size());
  result.positions = s.positions;
  result.heads.assign(heads.size(),
                      std::vector<float>(tokens.size() * static_cast<std::size_t>(s.positions)));
  capture.out = &result.heads;
  auto run = this->run(s, tokens, /*logits=*/false, &capture);
  if (!run) return run.error();
  return result;
}

}  // namespace

Result<std::unique_ptr<Model>> Model::load(const std::string& folder, int threads) {
  return guarded([&] { return WhisperModel::create(folder, threads); });
}

}  // namespace tolvo::speech::whisper
