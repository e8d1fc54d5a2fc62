#include "common/speech_decoder.h"

#include "common/model_heap.h"
#include "common/process_guard.h"
#include "common/user_files.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tolvo::speech {

namespace {

constexpr const char* kMaxHmmPerFrame = "3000";
// The search a decoder made with "-lm" gets; the same name keeps code that
// reads the current search name unaware of how the decoder was made.
constexpr const char* kSearchName = "_default";
// Changes when the way the dictionary is cut changes, so that cuts kept by
// an older program are not read.
constexpr const char* kCutFormat = "cut dictionary 2";
// The same for the stamps of loads that made their decoder.
constexpr const char* kLoadStampFormat = "loaded 1";
// The files of an acoustic model folder that the library opens.
constexpr const char* kAcousticFiles[] = {"mdef", "means", "variances", "transition_matrices",
                                          "mixture_weights", "sendump", "noisedict", "feat.params",
                                          "feature_transform", "senmgau", "lda", "mllr_matrix"};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return {};
  return text;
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


// ---- the language model's log math, kept as long as the model ------------
//
// A language model uses the log math it was read with for as long as it
// lives: a word added to it (ps_add_word), the shares of a set it is
// interpolated in, the scores of those words. The library's
// ngram_model_free leaves that log math alone and nothing counts its
// users, so freeing it once the model is read leaves the model reading
// freed memory (other words, or a crash in the scoring). A model read here
// therefore files its log math in this table, and the program's own
// ngram_model_free below frees it once the library has freed the model,
// which the decoder holds through its search's set long after the load.
// The library frees a set's models inside the set's own free, on the same
// thread: hence a recursive lock, held across the library's free so that
// a model read meanwhile on another thread at a just-freed address is
// filed only after the old entry has gone.

using ModelFree = int (*)(ngram_model_t*);

ModelFree libraryModelFree() {
  static const ModelFree function = reinterpret_cast<ModelFree>(::dlsym(RTLD_NEXT, "ngram_model_free"));
  return function;
}

struct KeptLogmaths {
  std::recursive_mutex mutex;
  std::unordered_map<ngram_model_t*, logmath_t*> byModel;
};

// Never destroyed: a model may be freed while the process exits.
KeptLogmaths& keptLogmaths() {
  static KeptLogmaths* const kept = new KeptLogmaths;
  return *kept;
}

// Keeps `lmath` until the library frees `model`. Where the table cannot
// take it, the log math stays for the rest of the process.
void keepLogmathWithModel(ngram_model_t* model, logmath_t* lmath) {
  KeptLogmaths& kept = keptLogmaths();
  std::lock_guard<std::recursive_mutex> lock(kept.mutex);
  try {
    logmath_t*& filed = kept.byModel[model];
    // A model freed where the library does not call through the dynamic
    // linker left its entry behind; its log math has no user left.
    if (filed != nullptr && filed != lmath) logmath_free(filed);
    filed = lmath;
  } catch (const std::bad_alloc&) {
  }
}

// The log math kept for models that are still alive (for the tests).
size_t logmathsKept() {
  KeptLogmaths& kept = keptLogmaths();
  std::lock_guard<std::recursive_mutex> lock(kept.mutex);
  return kept.byModel.size();
}

// ---- the search's model set, made beside the decoder ---------------------
//
// A search wraps its language model in a model set (ngram_model_set_init),
// which sorts and hashes the whole vocabulary again: about a fifth of a
// load, on the loading thread, after the decoder has read its acoustic
// model and dictionary. The set depends on nothing but the language model
// and the name the search gives it, so the thread that reads the model
// makes it at once, beside the decoder's reading; when the search then
// asks for the set of that very model under that name, it gets the one
// made early. The library calls the function through the dynamic linker,
// so the program's own definition below is the one it reaches; every other
// call goes on to the library's.

// The name under which a search's set holds its one model.
constexpr const char* kSetMemberName = "default";
// The name under which it holds a vocabulary's model.
constexpr const char* kVocabularyModelName = "vocabulary";

using SetInit = ngram_model_t* (*)(cmd_ln_t*, ngram_model_t**, char**, const float32*, int32);

SetInit librarySetInit() {
  static const SetInit function =
      reinterpret_cast<SetInit>(::dlsym(RTLD_NEXT, "ngram_model_set_init"));
  return function;
}

struct EarlySet {
  ngram_model_t* model;  // the language model it was made of
  ngram_model_t* set;
};

struct EarlySets {
  std::mutex mutex;
  std::vector<EarlySet> waiting;
  std::atomic<long> taken{0};
};

EarlySets& earlySets() {
  static EarlySets sets;
  return sets;
}

void makeSearchSetEarly(cmd_ln_t* config, ngram_model_t* model) {
  const SetInit make = librarySetInit();
  if (make == nullptr) return;
  char* names[] = {const_cast<char*>(kSetMemberName)};
  ngram_model_t* models[] = {model};
  ngram_model_t* set = make(config, models, names, nullptr, 1);
  if (set == nullptr) return;
  EarlySets& sets = earlySets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  sets.waiting.push_back(EarlySet{model, set});
}

// The set made early of `model`, no longer waiting; null when there is
// none.
ngram_model_t* withdrawSearchSetEarly(ngram_model_t* model) {
  EarlySets& sets = earlySets();
  std::lock_guard<std::mutex> lock(sets.mutex);
  const auto it = std::find_if(sets.waiting.begin(), sets.waiting.end(),
                               [model](const EarlySet& early) { return early.model == model; });
  if (it == sets.waiting.end()) return nullptr;
  ngram_model_t* set = it->set;
  sets.waiting.erase(it);
  return set;
}

// The set made early of `model` under `name`, taken by a search; null when
// there is none.
ngram_model_t* takeSearchSetEarly(ngram_model_t* model, const char* name) {
  if (name == nullptr || std::strcmp(name, kSetMemberName) != 0) return nullptr;
  ngram_model_t* set = withdrawSearchSetEarly(model);
  if (set != nullptr) earlySets().taken.fetch_add(1, std::memory_order_relaxed);
  return set;
}

// Reads the language model, on a thread of its own once started, else
// when its result is asked for; with the log base that the decoder itself
// uses, so that its scores are those a decoder given "-lm" computes. Its
// log math has no table for adding probabilities, which the decoder's has:
// a search's model set of one language model never adds them (the same
// words, times and confidences with and without it on the accuracy bench's
// 65 cases, file and live), and the table's 99,000 logarithms (198 kB) cost
// the reading thread about 2 ms before it can start. Its own settings (the
// defaults) keep it apart from the decoder's, which the decoder changes
// while it loads.
class LanguageModelRead {
 public:
  LanguageModelRead(std::string path, double logBase) : path_(std::move(path)), logBase_(logBase) {}
  ~LanguageModelRead() {
    if (thread_.joinable()) thread_.join();
    // A set that no search took (the decoder was not made) goes with the
    // model.
    if (lm_)
      if (ngram_model_t* set = withdrawSearchSetEarly(lm_.get())) ngram_model_free(set);
  }
  LanguageModelRead(const LanguageModelRead&) = delete;
  LanguageModelRead& operator=(const LanguageModelRead&) = delete;

  void start() {
    try {
      thread_ = std::thread([this] { read(); });
    } catch (const std::system_error&) {
      // No thread to be had: read when asked.
    }
  }

  // The model, or null when it cannot be read; owned by this object.
  ngram_model_t* result() {
    if (thread_.joinable()) thread_.join();
    else if (!done_) read();
    return lm_.get();
  }

 private:
  void read() {
    done_ = true;
    std::unique_ptr<cmd_ln_t, ConfigFree> config(
        cmd_ln_init(nullptr, ps_args(), TRUE, "-logfn", "/dev/null", nullptr));
    std::unique_ptr<logmath_t, LogmathFree> lmath(logmath_init(logBase_, 0, FALSE));
    if (config && lmath)
      lm_.reset(ngram_model_read(config.get(), path_.c_str(), NGRAM_AUTO, lmath.get()));
    if (!lm_) return;
    keepLogmathWithModel(lm_.get(), lmath.release());
    makeSearchSetEarly(config.get(), lm_.get());
  }

  std::string path_;
  double logBase_;
  bool done_ = false;
  std::unique_ptr<ngram_model_t, LmFree> lm_;
  std::thread thread_;
};

// The folder where loads keep what they learnt about a model between
// processes: $XDG_CACHE_HOME/tolvo, else ~/.cache/tolvo; empty when there
// is no absolute such folder.
std::string cacheFolder() {
  const std::string base = xdgFolder("XDG_CACHE_HOME", ".cache");
  if (base.empty() || base.front() != '/') return {};
  return base + "/tolvo";
}

// A name for the identity (path, size, modification time, inode) of
// `paths` under `format`: FNV-1a over them, 16 hex digits. A path that does
// not exist counts as absent when `absentAllowed`, else there is no name
// (empty).
std::string identityName(std::string_view format, const std::vector<std::string>& paths,
                         bool absentAllowed) {
  uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](std::string_view bytes) {
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;
  };
  mix(format);
  for (const std::string& path : paths) {
    mix(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (!absentAllowed) return {};
      mix("absent");
      continue;
    }
    mix(std::to_string(st.st_size));
    mix(std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    mix(std::to_string(st.st_ino));
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// Where the cut dictionary of `model` is kept between loads: in the cache
// folder, named by the identity of the dictionary and the language model
// and by the cut's size, so that a changed model or a cut written only in
// part is never read. Empty when there is no such folder to use.
std::string cutName(const std::string& dictionary, const std::string& languageModel) {
  const std::string name =
      identityName(kCutFormat, {dictionary, languageModel}, /*absentAllowed=*/false);
  return name.empty() ? std::string() : "dictionary-" + name;
}

std::string cutDictionaryPath(const ModelFiles& model) {
  const std::string folder = cacheFolder();
  if (folder.empty()) return {};
  const std::string name = cutName(model.dictionary, model.languageModel);
  return name.empty() ? std::string() : folder + "/" + name;
}

// The stamp that says a decoder was made from `model`'s very files by this
// very speech library: named by the identity of every file the library
// reads for it (absent optional ones included) and of the library's own
// file. Empty when there is no cache folder or the library's file is not
// known.
// The files a stamp is named for, in this order: the library's, the
// language model, the dictionary, then the acoustic model's.
constexpr size_t kStampLanguageModel = 1;
constexpr size_t kStampDictionary = 2;

std::vector<std::string> stampedFiles(const ModelFiles& model) {
  Dl_info library{};
  if (::dladdr(reinterpret_cast<void*>(&ps_init), &library) == 0 || library.dli_fname == nullptr)
    return {};
  std::vector<std::string> paths = {library.dli_fname, model.languageModel, model.dictionary};
  for (const char* name : kAcousticFiles) paths.push_back(model.acousticModel + "/" + name);
  return paths;
}

std::string stampName(const std::vector<std::string>& files) {
  const std::string name = identityName(kLoadStampFormat, files, /*absentAllowed=*/true);
  return name.empty() ? std::string() : "loaded-" + name;
}

std::string loadStampPath(const ModelFiles& model) {
  const std::string folder = cacheFolder();
  if (folder.empty()) return {};
  const std::vector<std::string> files = stampedFiles(model);
  if (files.empty()) return {};
  const std::string name = stampName(files);
  return name.empty() ? std::string() : folder + "/" + name;
}

// ---- pruning the cache ----------------------------------------------------
//
// Every model copy, and every change of a model's files or of the library,
// gives its cut dictionary and its stamp new names; the old ones would stay
// for ever. A stamp therefore holds the paths of the files it is named
// for, one a line, and each new stamp prunes the folder: a stamp whose
// files no longer have the identity of its name (changed, or gone with
// their folder) is no model's any more, nor is a cut that no remaining
// stamp's dictionary and language model name, nor a cut whose size is not
// the one in its name, nor what a write left behind. A cut or a write
// younger than kPruneGrace is left alone: a load may be between writing
// its cut and its stamp.

constexpr std::chrono::minutes kPruneGrace{10};

bool youngerThanGrace(const struct stat& st) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - modified < kPruneGrace;
}

void pruneCache(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  const auto remove = [&folder](const std::string& name) {
    ::unlink((folder + "/" + name).c_str());
  };
  const auto startsWith = [](const std::string& name, const char* prefix) {
    return name.rfind(prefix, 0) == 0;
  };
  // Stamps first: the cuts kept are the ones the remaining stamps name.
  std::vector<std::string> cutsInUse;
  for (const std::string& name : names) {
    if (!startsWith(name, "loaded-") || name.find('.') != std::string::npos) continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    std::vector<std::string> files;
    {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) files.push_back(line);
    }
    if (files.size() <= kStampDictionary || stampName(files) != name) {
      remove(name);
      continue;
    }
    const std::string cut = cutName(files[kStampDictionary], files[kStampLanguageModel]);
    if (!cut.empty()) cutsInUse.push_back(cut);
  }
  for (const std::string& name : names) {
    const bool cut = startsWith(name, "dictionary-");
    if (!cut && !startsWith(name, "loaded-")) continue;
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        youngerThanGrace(st))
      continue;
    const size_t dot = name.find('.');
    // A write's leftover: "<name>.XXXXXX".
    const bool leftover = cut ? name.find('.', dot + 1) != std::string::npos
                              : dot != std::string::npos;
    if (leftover) {
      remove(name);
      continue;
    }
    if (!cut) continue;
    // "dictionary-<identity>-<size>.dict"
    const size_t sizeAt = name.rfind('-');
    const bool whole = dot != std::string::npos &&
                       name.compare(dot, std::string::npos, ".dict") == 0 &&
                       sizeAt != std::string::npos && sizeAt > 11 &&
                       name.substr(sizeAt + 1, dot - sizeAt - 1) == std::to_string(st.st_size);
    const bool used = std::find(cutsInUse.begin(), cutsInUse.end(), name.substr(0, sizeAt)) !=
                      cutsInUse.end();
    if (!whole || !used) remove(name);
  }
}

// Leaves the stamp of a load that made its decoder (best effort: a stamp
// only saves a later probe a load), holding the paths of the files it is
// named for; a new stamp prunes the cache.
void stampLoad(const ModelFiles& model) {
  const std::string path = loadStampPath(model);
  if (path.empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return;
  const std::string folder = path.substr(0, path.rfind('/'));
  createPrivateFolders(folder);
  std::string files;
  for (const std::string& file : stampedFiles(model)) files += file + "\n";
  if (writeAtomically(path, files)) pruneCache(folder);
}

// Sets `path` to the kept cut of that name ("<path>-<size>.dict") whose
// size matches; false when there is none.
bool findKeptCut(std::string& path) {
  const std::string prefix = path + "-";
  const std::string folder = path.substr(0, path.rfind('/'));
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  const std::string base = prefix.substr(folder.size() + 1);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(base, 0) != 0 || name.size() < base.size() + 6 ||
        name.compare(name.size() - 5, 5, ".dict") != 0)
      continue;
    const std::string size = name.substr(base.size(), name.size() - base.size() - 5);
    struct stat st {};
    const std::string full = folder + "/" + name;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        std::to_string(st.st_size) == size) {
      path = full;
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Keeps `entries` for later loads, whole or not at all (written aside,
// then renamed); failures only mean that the next load cuts again.
void keepCut(const std::string& path, const std::string& entries) {
  createPrivateFolders(path.substr(0, path.rfind('/')));
  writeAtomically(path + "-" + std::to_string(entries.size()) + ".dict", entries);
}

// The files the library reads, where they exist, are regular files
// (symbolic links followed).
bool onlyRegularFiles(const ModelFiles& model) {
  std::vector<std::string> paths = {model.languageModel, model.dictionary};
  for (const char* name : kAcousticFiles) paths.push_back(model.acousticModel + "/" + name);
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// The acoustic model of a decoder whose only search has no second pass
// keeps the features of an utterance in a ring of a dozen frames (the
// feature window and the phone loop's lookahead), and its scores from that
// ring are not those of the same audio in a larger buffer: other words,
// 40.8 % word errors on the live LibriVox set against 31.0 %. The library
// keeps whole utterances once it has processed audio without searching,
// which no audio at all in an empty utterance does; from then on the
// decoder scores as one made with the second pass does (the same scores
// and words on that set).
bool keepWholeUtterances(ps_decoder_t* ps) {
  if (ps_start_utt(ps) < 0) return false;
  const bool kept = ps_process_raw(ps, nullptr, 0, TRUE, FALSE) >= 0;
  return ps_end_utt(ps) >= 0 && kept;
}

// How many entries of a dictionary's beginning are looked up to find one
// that the decoder took.
constexpr size_t kWordsLookedUp = 1000;

// Whether the decoder's dictionary holds one of the first words of the
// dictionary text `text`: the library drops, one by one, entries whose
// phones the acoustic model lacks, and a dictionary of none but such
// entries loads as one of no words, which recognises nothing.
bool decoderTookAWordOf(ps_decoder_t* ps, std::string_view text) {
  std::string word;
  for (size_t looked = 0; !text.empty() && looked < kWordsLookedUp; ++looked) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    word.assign(line.substr(0, line.find_first_of(" \t\r")));
    if (word.empty()) continue;
    if (char* phones = ps_lookup_word(ps, word.c_str())) {
      std::free(phones);
      return true;
    }
  }
  return false;
}

// The first bytes of the file at `path` (a kept cut).
std::string beginningOf(const std::string& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

constexpr size_t kCutBeginningBytes = 64 * 1024;

}  // namespace

std::string dictionaryEntriesOf(std::string_view text, const std::function<bool(std::string_view)>& known) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
    // "read(2)": the second pronunciation of "read".
    if (!word.empty() && word.back() == ')') {
      const size_t open = word.rfind('(');
      const std::string_view number =
          open == std::string_view::npos ? std::string_view() : word.substr(open + 1, word.size() - open - 2);
      if (open > 0 && !number.empty() &&
          std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        word = word.substr(0, open);
    }
    if (!word.empty() && known(word)) {
      kept.append(line);
      if (kept.back() != '\n') kept.push_back('\n');
    }
  }
  return kept;
}

bool loadedBefore(const ModelFiles& model) {
  const std::string path = loadStampPath(model);
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

namespace {

LoadedDecoder loadOnThisThread(const ModelFiles& model, DecoderUse use) {
  LoadedDecoder loaded;
  // The library would block for good on a FIFO or read a device without end.
  if (!onlyRegularFiles(model)) {
    loaded.error = "a model file is not a regular file";
    return loaded;
  }
  if (auto damage = modelDamage(model)) {
    loaded.error = *damage;
    return loaded;
  }
  std::unique_ptr<cmd_ln_t, ConfigFree> config(cmd_ln_init(
      nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-dict",
      model.dictionary.c_str(), "-maxhmmpf", kMaxHmmPerFrame, "-dither", "yes", "-bestpath", "yes",
      "-fwdflat", use == DecoderUse::liveStreams ? "no" : "yes", "-logfn", "/dev/null", nullptr));
  if (!config) {
    loaded.error = "the decoder settings were refused";
    return loaded;
  }
  // The library writes its log from the first file it reads; the decoder
  // would silence it only once made.
  err_set_logfp(nullptr);

  LanguageModelRead lm(model.languageModel, cmd_ln_float32_r(config.get(), "-logbase"));
  std::string cachePath = cutDictionaryPath(model);
  std::unique_ptr<MemoryFile> cut;
  // The beginning of the dictionary that the decoder reads, whose words it
  // must have taken.
  std::string dictionaryStart;
  if (!cachePath.empty() && findKeptCut(cachePath)) {
    // The cut dictionary from an earlier load: the language model is read
    // beside the decoder's own reading.
    lm.start();
    cmd_ln_set_str_r(config.get(), "-dict", cachePath.c_str());
    dictionaryStart = beginningOf(cachePath, kCutBeginningBytes);
  } else {
    // The language model first, so that the dictionary can be cut to its
    // words.
    ngram_model_t* read = lm.result();
    if (read == nullptr) {
      loaded.error = "the language model cannot be read";
      return loaded;
    }
    const int32 unknown = ngram_unknown_wid(read);
    std::string key;
    const std::string entries =
        dictionaryEntriesOf(readWhole(model.dictionary), [&](std::string_view word) {
          key.assign(word);
          return ngram_wid(read, key.c_str()) != unknown;
        });
    // Only the words of both can be recognised: a dictionary without any
    // (empty, not a dictionary, of another language model) hears nothing.
    if (entries.empty()) {
      loaded.error = "the dictionary holds no word of the language model";
      return loaded;
    }
    if (!cachePath.empty()) keepCut(cachePath, entries);
    cut = std::make_unique<MemoryFile>(entries);
    if (cut->ok()) cmd_ln_set_str_r(config.get(), "-dict", cut->path().c_str());
    dictionaryStart = entries.substr(0, kCutBeginningBytes);
  }

  ps_decoder_t* ps = ps_init(config.get());
  // The decoder keeps the settings: they name the dictionary it read from.
  cmd_ln_set_str_r(config.get(), "-dict", model.dictionary.c_str());
  ngram_model_t* read = lm.result();
  if (ps == nullptr) {
    loaded.error = "the acoustic model or the dictionary cannot be read";
    return loaded;
  }
  if (!decoderTookAWordOf(ps, dictionaryStart)) {
    ps_free(ps);
    loaded.error = "the dictionary holds no word that the acoustic model can say";
    return loaded;
  }
  if (read == nullptr) {
    ps_free(ps);
    loaded.error = "the language model cannot be read";
    return loaded;
  }
  if (ps_set_lm(ps, kSearchName, read) < 0 || ps_set_search(ps, kSearchName) < 0) {
    ps_free(ps);
    loaded.error = "the decoder cannot set up its search";
    return loaded;
  }
  if (use == DecoderUse::liveStreams && !keepWholeUtterances(ps)) {
    ps_free(ps);
    loaded.error = "the decoder cannot set up its search";
    return loaded;
  }
  stampLoad(model);
  const int32 frameRate = cmd_ln_int32_r(config.get(), "-frate");
  loaded.decoder = ps;
  loaded.frameRate = frameRate > 0 ? frameRate : 100.0;
  return loaded;
}

}  // namespace

std::optional<std::string> addVocabulary(ps_decoder_t* ps, const std::vector<VocabularyWord>& words,
                                         float share, const std::string& searchName) {
  if (ps == nullptr) return "no decoder";
  if (!(share > 0.0f && share < 1.0f)) return "the vocabulary's share is not between 0 and 1";
  if (searchName.empty() || searchName == kSearchName)
    return "the search with the vocabulary needs a name of its own";
  std::vector<std::string> spellings;
  for (const VocabularyWord& word : words) {
    if (word.spelling.empty() ||
        word.spelling.find_first_of(" \t\r\n") != std::string::npos)
      return "the vocabulary holds a word that is not one: \"" + word.spelling + "\"";
    if (std::find(spellings.begin(), spellings.end(), word.spelling) == spellings.end())
      spellings.push_back(word.spelling);
  }
  if (spellings.empty()) return "the vocabulary is empty";
  // The search of the load, whose set holds the language model alone.
  const char* current = ps_get_search(ps);
  if (current == nullptr || std::strcmp(current, kSearchName) != 0)
    return "the decoder does not search as its load made it";
  ngram_model_t* set = ps_get_lm(ps, kSearchName);
  if (set == nullptr) return "the decoder has no language model to add to";
  std::vector<std::string> names;
  for (ngram_model_set_iter_t* it = ngram_model_set_iter(set); it != nullptr;
       it = ngram_model_set_iter_next(it)) {
    const char* name = nullptr;
    ngram_model_set_iter_model(it, &name);
    if (name != nullptr) names.emplace_back(name);
  }
  if (names.empty() || std::find(names.begin(), names.end(), kVocabularyModelName) != names.end())
    return "the decoder's language model has a vocabulary already";

  // Every word equally likely; "<s>" only starts a sentence.
  const std::string probability =
      std::to_string(-std::log10(static_cast<double>(spellings.size() + 1)));
  std::string arpa = "\\data\\\nngram 1=" + std::to_string(spellings.size() + 2) +
                     "\n\n\\1-grams:\n-99.0 <s> 0\n" + probability + " </s> 0\n";
  for (const std::string& spelling : spellings) arpa += probability + " " + spelling + " 0\n";
  arpa += "\n\\end\\\n";
  const MemoryFile text(arpa);
  ngram_model_t* vocabulary =
      text.ok() ? ngram_model_read(ps_get_config(ps), text.path().c_str(), NGRAM_ARPA, ps_get_logmath(ps))
                : nullptr;
  if (vocabulary == nullptr) return "the vocabulary's language model cannot be made";

  // The set takes the model over. While it is the set's only model in use,
  // a word added to the decoder joins it alone.
  ngram_model_set_add(set, vocabulary, kVocabularyModelName, 1.0f, FALSE);
  ngram_model_set_select(set, kVocabularyModelName);
  for (const VocabularyWord& word : words) {
    if (word.phones.empty()) continue;
    if (char* known = ps_lookup_word(ps, word.spelling.c_str())) {
      std::free(known);
      continue;
    }
    ps_add_word(ps, word.spelling.c_str(), word.phones.c_str(), FALSE);
  }
  // The models already in the set keep their shares between them.
  std::vector<const char*> nameList;
  std::vector<float32> weights;
  for (const std::string& name : names) {
    nameList.push_back(name.c_str());
    weights.push_back((1.0f - share) / static_cast<float32>(names.size()));
  }
  nameList.push_back(kVocabularyModelName);
  weights.push_back(share);
  if (ngram_model_set_interp(set, nameList.data(), weights.data()) == nullptr) {
    ngram_model_set_select(set, names.front().c_str());
    return "the vocabulary cannot be interpolated with the language model";
  }
  if (ps_set_lm(ps, searchName.c_str(), set) < 0 || ps_set_search(ps, searchName.c_str()) < 0)
    return "the decoder cannot set up its search with the vocabulary";
  return std::nullopt;
}

std::optional<std::string> whyModelDoesNotLoad(const ModelFiles& model,
                                               std::chrono::milliseconds wait) {
  if (loadedBefore(model)) return std::nullopt;
  // The child answers "Y", or "N" and the load's error.
  ChildProcess child = startChild([&model](int, int out) {
    const LoadedDecoder loaded = loadDecoder(model, DecoderUse::liveStreams);
    const std::string answer = loaded.decoder != nullptr ? "Y" : "N" + loaded.error;
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::write(out, answer.data() + sent, answer.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  if (child.pid < 0) return "the model cannot be loaded apart: " + child.error;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd ready{child.output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      timedOut = polled == 0;
      break;
    }
    const std::string bytes = readFromChild(child, 4096);
    if (bytes.empty()) break;
    answer += bytes;
  }
  if (timedOut) {
    ::kill(child.pid, SIGKILL);
    reapChild(child);
    return "the model did not load within " + std::to_string(wait.count() / 1000) + " s";
  }
  if (answer == "Y") {
    releaseChild(child);
    return std::nullopt;
  }
  if (!answer.empty() && answer.front() == 'N') {
    releaseChild(child);
    return answer.substr(1);
  }
  // The library ended the child while it loaded.
  return "the speech library ended the load: " + reapChild(child);
}

LoadedDecoder loadDecoder(const ModelFiles& model, DecoderUse use) {
  // On a thread of its own, so that its allocations come from an arena of
  // their own (model_heap.h).
  LoadedDecoder loaded;
  onThreadOfItsOwn([&] { loaded = loadOnThisThread(model, use); });
  return loaded;
}

}  // namespace tolvo::speech

long tolvo::speech::searchSetsMadeEarly() {
  return earlySets().taken.load(std::memory_order_relaxed);
}

size_t tolvo::speech::languageModelLogmathsKept() { return logmathsKept(); }

// The library frees its language models here (see "the language model's
// log math, kept as long as the model" above).
extern "C" int ngram_model_free(ngram_model_t* model) {
  using namespace tolvo::speech;
  const ModelFree release = libraryModelFree();
  if (release == nullptr) return 0;
  KeptLogmaths& kept = keptLogmaths();
  std::lock_guard<std::recursive_mutex> lock(kept.mutex);
  const int references = release(model);
  if (references == 0 && model != nullptr) {
    const auto it = kept.byModel.find(model);
    if (it != kept.byModel.end()) {
      logmath_free(it->second);
      kept.byModel.erase(it);
    }
  }
  return references;
}

// The library's searches make their model set here (see "the search's
// model set, made beside the decoder" above).
extern "C" ngram_model_t* ngram_model_set_init(cmd_ln_t* config, ngram_model_t** models,
                                               char** names, const float32* weights,
                                               int32 n_models) {
  using namespace tolvo::speech;
  if (n_models == 1 && models != nullptr && names != nullptr && weights == nullptr)
    if (ngram_model_t* set = takeSearchSetEarly(models[0], names[0])) return set;
  const SetInit make = librarySetInit();
  return make != nullptr ? make(config, models, names, weights, n_models) : nullptr;
}
