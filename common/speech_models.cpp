#include "common/speech_models.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <variant>

extern char** environ;

namespace tolvo::speech {

namespace fs = std::filesystem;

namespace {

bool hasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The first bytes of a file: enough for the headers read here.
constexpr size_t kHeaderBytes = 64 * 1024;
// Counts beyond this are no counts of a model (and keep the sizes computed
// from them far from overflowing).
constexpr uint64_t kMaxCount = 1u << 30;

// Reads the little- or big-endian numbers and strings of a header.
class HeaderReader {
 public:
  explicit HeaderReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void setSwapped(bool swapped) { swapped_ = swapped; }
  size_t offset() const { return at_; }
  void skip(size_t n) {
    if (at_ > bytes_.size() || n > bytes_.size() - at_) at_ = bytes_.size() + 1;
    else at_ += n;
  }
  bool ok() const { return at_ <= bytes_.size(); }
  std::optional<uint32_t> u32() {
    if (at_ + 4 > bytes_.size()) {
      at_ = bytes_.size() + 1;
      return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes_.data() + at_, 4);
    at_ += 4;
    return swapped_ ? __builtin_bswap32(value) : value;
  }
  // A count: a number up to kMaxCount.
  std::optional<uint64_t> count() {
    const auto value = u32();
    if (!value || *value > kMaxCount) return std::nullopt;
    return *value;
  }
  // A string ended by a zero byte.
  std::optional<std::string> cString() {
    if (at_ >= bytes_.size()) return std::nullopt;
    const size_t end = bytes_.find('\0', at_);
    if (end == std::string::npos) return std::nullopt;
    std::string text = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return text;
  }
  // A line ended by a line feed.
  std::optional<std::string> line() {
    const size_t end = bytes_.find('\n', at_);
    if (end == std::string::npos) return std::nullopt;
    std::string text = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    return text;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool swapped_ = false;
};

std::string headerOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kHeaderBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

std::optional<uint64_t> sizeOf(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// The counts of a model definition that the senone table must match.
struct DefinitionCounts {
  uint64_t senones = 0;
};

// The binary model definition: "BMDF", its format number, the length and
// text of its format description, ten counts, the context-independent
// phones' names, padding to four bytes, then the context tree (8 bytes a
// node), the phones (12 bytes each) and the senone sequences (two bytes a
// state). A text definition, or one this reader does not know, gives none.
std::variant<std::monostate, DefinitionCounts, std::string> readDefinition(const fs::path& path) {
  const auto size = sizeOf(path);
  if (!size) return std::monostate{};
  HeaderReader header(headerOf(path));
  if (header.bytes().compare(0, 4, "BMDF") != 0) return std::monostate{};
  header.skip(4);
  auto format = header.u32();
  if (format && *format != 1) {
    header.setSwapped(true);
    format = __builtin_bswap32(*format);
  }
  if (!format || *format != 1) return std::monostate{};
  const auto description = header.count();
  if (!description) return std::string("its header is unreadable");
  header.skip(*description);
  uint64_t counts[10] = {};
  for (uint64_t& count : counts) {
    const auto value = header.count();
    if (!value) return std::string("it is cut short");
    count = *value;
  }
  const uint64_t ciPhones = counts[0], phones = counts[1], states = counts[2], senones = counts[4],
                 sequences = counts[6], treeNodes = counts[8];
  for (uint64_t i = 0; i < ciPhones; ++i)
    if (!header.cString()) return std::string("it is cut short");
  if (!header.ok()) return std::string("it is cut short");
  const uint64_t padded = (header.offset() + 3) / 4 * 4;
  const uint64_t needed =
      padded + treeNodes * 8 + phones * 12 + sequences * std::max<uint64_t>(states, 1) * 2;
  if (*size < needed) return std::string("it is cut short");
  if (senones == 0) return std::string("it holds no senones");
  return DefinitionCounts{senones};
}

// The counts of a Gaussian parameter file ("means"): its feature streams
// and densities per codebook.
struct GaussianCounts {
  uint64_t features = 0;
  uint64_t densities = 0;
};

// The library's parameter files: text lines from "s3" to "endhdr", a byte
// order mark (0x11223344), then the counts.
std::optional<GaussianCounts> readGaussians(const fs::path& path) {
  if (!sizeOf(path)) return std::nullopt;
  HeaderReader header(headerOf(path));
  const auto first = header.line();
  if (!first || *first != "s3") return std::nullopt;
  for (;;) {
    const auto line = header.line();
    if (!line) return std::nullopt;
    if (line->find("endhdr") != std::string::npos) break;
  }
  auto mark = header.u32();
  if (mark && *mark != 0x11223344u) {
    header.setSwapped(true);
    mark = __builtin_bswap32(*mark);
  }
  if (!mark || *mark != 0x11223344u) return std::nullopt;
  const auto codebooks = header.count();
  const auto features = header.count();
  const auto densities = header.count();
  if (!codebooks || !features || !densities) return std::nullopt;
  return GaussianCounts{*features, *densities};
}

// The senone table: strings (a length with its zero byte, then the text)
// up to one of length zero, among them "feature_count N" and
// "cluster_count N"; then the codewords and senones ("pdfs") counts; then,
// unclustered, one byte per senone for every codeword of every feature.
std::optional<std::string> senoneTableDamage(const fs::path& path,
                                             const std::optional<DefinitionCounts>& definition,
                                             const std::optional<GaussianCounts>& gaussians) {
  const auto size = sizeOf(path);
  if (!size) return std::nullopt;
  const std::string bytes = headerOf(path);
  if (bytes.size() < 4) return std::string("it is cut short");
  // The first string is a title of a few dozen bytes, in either byte order.
  uint32_t firstLength = 0;
  std::memcpy(&firstLength, bytes.data(), 4);
  HeaderReader header(bytes);
  header.setSwapped(firstLength > 0xffff);
  std::optional<uint64_t> features;
  uint64_t clusters = 0;
  for (;;) {
    const auto length = header.count();
    if (!length) return std::string("its header is cut short");
    if (*length == 0) break;
    const size_t start = header.offset();
    header.skip(*length);
    if (!header.ok()) return std::string("its header is cut short");
    std::string text = header.bytes().substr(start, *length);
    text.resize(std::strlen(text.c_str()));
    const auto valueOf = [&text](const char* key) -> std::optional<uint64_t> {
      const size_t keyLength = std::strlen(key);
      if (text.compare(0, keyLength, key) != 0 || text.size() <= keyLength ||
          text[keyLength] != ' ')
        return std::nullopt;
      char* end = nullptr;
      const unsigned long long value = std::strtoull(text.c_str() + keyLength + 1, &end, 10);
      if (end == text.c_str() + keyLength + 1 || value > kMaxCount) return std::nullopt;
      return value;
    };
    if (auto value = valueOf("feature_count")) features = *value;
    if (auto value = valueOf("cluster_count")) clusters = *value;
  }
  const auto codewords = header.count();
  const auto senones = header.count();
  if (!codewords || !senones) return std::string("its header is cut short");
  if (definition && *senones != definition->senones)
    return "it scores " + std::to_string(*senones) + " senones where the model definition has " +
           std::to_string(definition->senones);
  if (gaussians && *codewords != gaussians->densities)
    return "it has " + std::to_string(*codewords) + " codewords where the means have " +
           std::to_string(gaussians->densities);
  if (!features && gaussians) features = gaussians->features;
  if (clusters == 0 && features && *size < header.offset() + *features * *codewords * *senones)
    return std::string("it is cut short");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> modelDamage(const ModelFiles& model) {
  const fs::path folder = model.acousticModel;
  std::optional<DefinitionCounts> definition;
  auto read = readDefinition(folder / "mdef");
  if (auto* problem = std::get_if<std::string>(&read))
    return "the model definition (mdef): " + *problem;
  if (auto* counts = std::get_if<DefinitionCounts>(&read)) definition = *counts;
  const auto gaussians = readGaussians(folder / "means");
  if (auto problem = senoneTableDamage(folder / "sendump", definition, gaussians))
    return "the senone table (sendump): " + *problem;
  return std::nullopt;
}

namespace {

// dpkg-query's pattern for exactly `path`: its wildcard characters and
// backslashes escaped.
std::string exactPattern(const std::string& path) {
  std::string pattern;
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// What `dpkg-query -S` prints for the patterns (standard error and input
// closed, no shell); empty when it cannot run.
std::string dpkgSearch(const std::vector<std::string>& patterns) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {"dpkg-query", "-S", "--"};
  args.insert(args.end(), patterns.begin(), patterns.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "dpkg-query", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

}  // namespace

std::optional<std::string> packageOwning(const std::vector<std::string>& paths) {
  std::vector<std::string> wanted;
  for (const auto& path : paths) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    wanted.push_back(real.string());
  }
  if (wanted.empty()) return std::nullopt;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Through dpkg-query, the interface to dpkg's database: a line
  // "package[, package...]: path" for each file a package installed.
  std::vector<std::string> patterns;
  for (const auto& path : wanted) patterns.push_back(exactPattern(path));
  std::map<std::string, size_t> owned;  // package -> files of `wanted` it installed
  std::istringstream lines(dpkgSearch(patterns));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.rfind("diversion by ", 0) == 0) continue;
    if (!std::binary_search(wanted.begin(), wanted.end(), line.substr(colon + 2))) continue;
    std::istringstream packages(line.substr(0, colon));
    for (std::string package; std::getline(packages, package, ',');) {
      package.erase(0, package.find_first_not_of(' '));
      ++owned[package.substr(0, package.find(':'))];
    }
  }
  for (const auto& [package, files] : owned)
    if (files == wanted.size()) return package;
  return std::nullopt;
}

std::string modelsFolder() {
  const char* value = std::getenv(kModelsVariable);
  return value != nullptr && *value != '\0' ? value : kDefaultModels;
}

std::optional<ModelFiles> modelIn(const fs::path& folder) {
  ModelFiles model{folder.string(), "", "", ""};
  std::string otherLm;
  std::error_code ec;
  for (const auto& path : sortedEntries(folder)) {
    const std::string name = path.filename().string();
    if (fs::is_directory(path, ec) && fs::exists(path / "mdef", ec)) {
      if (model.acousticModel.empty()) model.acousticModel = path.string();
    } else if (hasSuffix(name, ".lm.bin")) {
      // The phone language model of Debian's folder is no word model.
      if (name == folder.filename().string() + ".lm.bin") model.languageModel = path.string();
      else if (name.find("-phone") == std::string::npos && otherLm.empty()) otherLm = path.string();
    } else if (hasSuffix(name, ".dict") || hasSuffix(name, ".dic")) {
      if (model.dictionary.empty()) model.dictionary = path.string();
    }
  }
  if (model.languageModel.empty()) model.languageModel = otherLm;
  if (model.acousticModel.empty() || model.languageModel.empty() || model.dictionary.empty())
    return std::nullopt;
  return model;
}

std::vector<ModelFiles> findModels(const std::string& folder) {
  std::vector<ModelFiles> models;
  std::error_code ec;
  for (const auto& sub : sortedEntries(folder)) {
    if (!fs::is_directory(sub, ec)) continue;
    if (auto model = modelIn(sub)) models.push_back(std::move(*model));
  }
  return models;
}

std::string spokenWord(std::string_view word) {
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+') return "";
  if (word.back() == ')') {
    const auto open = word.rfind('(');
    if (open != std::string_view::npos && open > 0) return std::string(word.substr(0, open));
  }
  return std::string(word);
}

}  // namespace tolvo::speech
