#pragma once
// Debian's pocketsphinx-testdata LibriVox recordings and their
// transcriptions, and the word error count used to judge recognisers on
// them (tests and benchmarks alike).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tolvo::test {

inline const std::string kLibriVoxDir = "/usr/share/pocketsphinx/test/data/librivox";
inline const std::string kLibriVoxPrefix = "sense_and_sensibility_01_austen_64kb-";
// The five recordings, by the number that ends their name.
inline const std::vector<std::string> kLibriVoxNumbers = {"0870", "0880", "0890", "0920", "0930"};

// The WAV file of a recording, by its full name ("..._64kb-0870") or its number ("0870").
std::string libriVoxWav(const std::string& id);

// The words of `text`, split at white space, without the <s> and </s> marks.
std::vector<std::string> words(const std::string& text);

// Word-level edit distance (substitutions, insertions, deletions).
size_t wordErrors(const std::vector<std::string>& reference,
                  const std::vector<std::string>& hypothesis);

// wordErrors divided by the reference's length.
double wordErrorRate(const std::vector<std::string>& reference,
                     const std::vector<std::string>& hypothesis);

// Every transcription, by the recording's full name. Throws
// std::runtime_error when the testdata is not installed.
std::map<std::string, std::vector<std::string>> libriVoxTranscriptions();

// One transcription by full name or number; throws when there is none.
std::vector<std::string> libriVoxTranscription(const std::string& id);

}  // namespace tolvo::test
