#pragma once
// The on-device speech models that tolvo-stt and tolvo-helper's speech
// checks both use: a folder (TOLVO_STT_MODELS, default Debian's
// pocketsphinx model folder) with one subfolder per locale ("en-us"), each
// holding an acoustic model folder, a word language model and a dictionary.
// Only files are looked at here; loading them is each program's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::speech {

inline constexpr const char* kModelsVariable = "TOLVO_STT_MODELS";
inline constexpr const char* kDefaultModels = "/usr/share/pocketsphinx/model";

struct ModelFiles {
  std::string folder;         // the locale folder; its name is the locale
  std::string acousticModel;  // the subfolder with an mdef
  std::string languageModel;  // <folder name>.lm.bin, else any .lm.bin but a phone model
  std::string dictionary;     // the first .dict or .dic
};

// TOLVO_STT_MODELS when set and not empty, else the Debian default.
std::string modelsFolder();

// The complete model in one locale folder, or absent when a file is missing.
std::optional<ModelFiles> modelIn(const std::filesystem::path& folder);

// The complete models of the subfolders of `folder`, ordered by name.
std::vector<ModelFiles> findModels(const std::string& folder);

// What is wrong with the acoustic model files of `model` that the speech
// library would read without noticing, or none. The library checks most
// of what it reads (counts against sizes, checksums), but not the senone
// table ("sendump"), which it maps and reads where the scores of the
// audio point: one cut short crashes the decoder now and then, or gives
// words at random. Checked: the model definition ("mdef") holds what its
// counts say, and the senone table's counts match the model definition's
// and the means' and its size holds them all. Reads the files' headers
// only (under a millisecond). A file that is missing or that this reader
// does not know is left to the library.
std::optional<std::string> modelDamage(const ModelFiles& model);

// The Debian package that installed every one of the files at `paths`
// (their real paths, as dpkg recorded them), or none when no one package
// did.
std::optional<std::string> packageOwning(const std::vector<std::string>& paths);

// A recognised word as people write it: silences, fillers and sentence
// marks ("<s>", "[NOISE]", "+breath+") give the empty string; numbered
// alternative pronunciations ("read(2)") lose their number.
std::string spokenWord(std::string_view word);

}  // namespace tolvo::speech
