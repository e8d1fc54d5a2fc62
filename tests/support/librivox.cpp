#include "tests/support/librivox.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvo::test {

namespace {
std::string fullName(const std::string& id) {
  return id.find('-') == std::string::npos ? kLibriVoxPrefix + id : id;
}
}  // namespace

std::string libriVoxWav(const std::string& id) { return kLibriVoxDir + "/" + fullName(id) + ".wav"; }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    if (w != "<s>" && w != "</s>") out.push_back(w);
  return out;
}

size_t wordErrors(const std::vector<std::string>& r, const std::vector<std::string>& h) {
  std::vector<size_t> row(h.size() + 1);
  for (size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= r.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= h.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] != h[j - 1])});
      diagonal = above;
    }
  }
  return row[h.size()];
}

double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis) {
  if (reference.empty()) return hypothesis.empty() ? 0.0 : 1.0;
  return static_cast<double>(wordErrors(reference, hypothesis)) /
         static_cast<double>(reference.size());
}

std::map<std::string, std::vector<std::string>> libriVoxTranscriptions() {
  std::ifstream in(kLibriVoxDir + "/transcription");
  if (!in) throw std::runtime_error("pocketsphinx-testdata is not installed: no " + kLibriVoxDir);
  // Lines read "<s> words </s> (name)".
  std::map<std::string, std::vector<std::string>> refs;
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    refs[line.substr(open + 1, close - open - 1)] = words(line.substr(0, open));
  }
  return refs;
}

std::vector<std::string> libriVoxTranscription(const std::string& id) {
  const auto refs = libriVoxTranscriptions();
  const auto it = refs.find(fullName(id));
  if (it == refs.end()) throw std::runtime_error("no transcription for " + id);
  return it->second;
}

}  // namespace tolvo::test
