#include "common/speech_decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace tolvo::speech {

namespace {

constexpr const char* kMaxHmmPerFrame = "3000";
// The search a decoder made with "-lm" gets; the same name keeps code that
// reads the current search name unaware of how the decoder was made.
constexpr const char* kSearchName = "_default";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text in an anonymous in-memory file, named by a path that the
// library can open; closed when the holder goes.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& text) : fd_(::memfd_create("tolvo-dictionary", MFD_CLOEXEC)) {
    size_t written = 0;
    while (fd_ >= 0 && written < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
      } else {
        written += static_cast<size_t>(n);
      }
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

struct LmFree {
  void operator()(ngram_model_t* lm) const { ngram_model_free(lm); }
};
struct LogmathFree {
  void operator()(logmath_t* lmath) const { logmath_free(lmath); }
};
struct ConfigFree {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};

}  // namespace

std::string dictionaryEntriesOf(std::string_view text, const std::unordered_set<std::string_view>& known) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
    if (word.size() > 3 && word.back() == ')') {
      const size_t open = word.rfind('(');
      if (open != std::string_view::npos && open > 0) word = word.substr(0, open);
    }
    if (!word.empty() && known.count(word) != 0) {
      kept.append(line);
      if (kept.back() != '\n') kept.push_back('\n');
    }
  }
  return kept;
}

LoadedDecoder loadDecoder(const ModelFiles& model) {
  LoadedDecoder loaded;
  std::unique_ptr<cmd_ln_t, ConfigFree> config(cmd_ln_init(
      nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-dict",
      model.dictionary.c_str(), "-maxhmmpf", kMaxHmmPerFrame, "-dither", "yes", "-bestpath", "yes",
      "-logfn", "/dev/null", nullptr));
  if (!config) {
    loaded.error = "the decoder settings were refused";
    return loaded;
  }

  // The library writes its log from the first file it reads; the decoder
  // would silence it only once made.
  err_set_logfp(nullptr);
  // The language model is read first, so that the dictionary can be cut to
  // its words; with the log base and table the decoder itself would use,
  // so that its scores are the ones a decoder given "-lm" computes.
  std::unique_ptr<logmath_t, LogmathFree> lmath(
      logmath_init(cmd_ln_float32_r(config.get(), "-logbase"), 0,
                   cmd_ln_boolean_r(config.get(), "-bestpath")));
  std::unique_ptr<ngram_model_t, LmFree> lm(
      lmath ? ngram_model_read(config.get(), model.languageModel.c_str(), NGRAM_AUTO, lmath.get())
            : nullptr);
  if (!lm) {
    loaded.error = "the language model cannot be read";
    return loaded;
  }

  std::unordered_set<std::string_view> known;
  const int32 unigrams = ngram_model_get_counts(lm.get())[0];
  known.reserve(static_cast<size_t>(std::max(unigrams, 0)));
  for (int32 i = 0; i < unigrams; ++i)
    if (const char* word = ngram_word(lm.get(), i)) known.insert(word);
  const std::string entries = dictionaryEntriesOf(readWhole(model.dictionary), known);
  std::unique_ptr<MemoryFile> cut;
  if (!entries.empty()) {
    cut = std::make_unique<MemoryFile>(entries);
    if (cut->ok()) cmd_ln_set_str_r(config.get(), "-dict", cut->path().c_str());
  }

  ps_decoder_t* ps = ps_init(config.get());
  // The decoder keeps the settings: they name the dictionary it read from.
  cmd_ln_set_str_r(config.get(), "-dict", model.dictionary.c_str());
  if (ps == nullptr) {
    loaded.error = "the acoustic model or the dictionary cannot be read";
    return loaded;
  }
  if (ps_set_lm(ps, kSearchName, lm.get()) < 0 || ps_set_search(ps, kSearchName) < 0) {
    ps_free(ps);
    loaded.error = "the decoder cannot set up its search";
    return loaded;
  }
  const int32 frameRate = cmd_ln_int32_r(config.get(), "-frate");
  loaded.decoder = ps;
  loaded.frameRate = frameRate > 0 ? frameRate : 100.0;
  return loaded;
}

}  // namespace tolvo::speech
