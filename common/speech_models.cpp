#include "common/speech_models.h"

#include <algorithm>
#include <cstdlib>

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

}  // namespace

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
