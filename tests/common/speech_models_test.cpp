// The checks of a model's files that the speech library would read without
// noticing, on copies of Debian's en-us acoustic model each damaged one
// way, and the package that installed a model's files.

#include "common/speech_models.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace tolvo::speech {
namespace {

namespace fs = std::filesystem;

const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites the 32-bit little-endian count that follows `after` in `file`.
void patchCountAfter(const fs::path& file, const std::string& after, uint32_t value) {
  std::string bytes = readAll(file);
  const size_t at = bytes.find(after);
  ASSERT_NE(at, std::string::npos);
  std::memcpy(bytes.data() + at + after.size(), &value, 4);
  writeAll(file, bytes);
}

TEST(SpeechModels, ModelDamageFindsWhatTheLibraryReadsUnchecked) {
  using Damage = std::function<void(const fs::path&)>;
  const auto cutTo = [](const char* name, double share) {
    return [=](const fs::path& acoustic) {
      fs::resize_file(acoustic / name, static_cast<uintmax_t>(fs::file_size(acoustic / name) * share));
    };
  };
  // The senone table's header ends with "!!!" and a string of length zero,
  // then come its codeword and senone counts.
  const std::string tableCounts = std::string("!!!") + std::string(4, '\0');
  const std::vector<std::tuple<std::string, Damage, std::string>> cases = {
      {"intact", [](const fs::path&) {}, ""},
      {"sendump cut to half", cutTo("sendump", 0.5), "the senone table (sendump): it is cut short"},
      {"sendump one byte short",
       [](const fs::path& a) { fs::resize_file(a / "sendump", fs::file_size(a / "sendump") - 1); },
       "the senone table (sendump): it is cut short"},
      {"sendump cut in its header", cutTo("sendump", 0.0001),
       "the senone table (sendump): its header is cut short"},
      {"sendump empty", cutTo("sendump", 0), "the senone table (sendump): it is cut short"},
      {"sendump for fewer senones",
       [&](const fs::path& a) { patchCountAfter(a / "sendump", tableCounts + std::string("\x80\0\0\0", 4), 5000); },
       "the senone table (sendump): it scores 5000 senones where the model definition has 5126"},
      {"sendump with other codewords",
       [&](const fs::path& a) { patchCountAfter(a / "sendump", tableCounts, 64); },
       "the senone table (sendump): it has 64 codewords where the means have 128"},
      {"mdef cut to half", cutTo("mdef", 0.5), "the model definition (mdef): it is cut short"},
      {"mdef cut in its counts", [](const fs::path& a) { fs::resize_file(a / "mdef", 1100); },
       "the model definition (mdef): it is cut short"},
      // Left to the library, which refuses them itself.
      {"sendump missing", [](const fs::path& a) { fs::remove(a / "sendump"); }, ""},
      {"means not a parameter file", [](const fs::path& a) { writeAll(a / "means", "junk"); }, ""},
      {"mdef as text", [](const fs::path& a) { writeAll(a / "mdef", "0.3\n42 n_base\n"); }, ""},
  };
  for (const auto& [name, damage, expected] : cases) {
    test::TempDir dir;
    const fs::path acoustic = fs::path(dir.path()) / "acoustic";
    fs::create_directories(acoustic);
    for (const auto& entry : fs::directory_iterator(kModel / "en-us"))
      fs::copy_file(entry.path(), acoustic / entry.path().filename());
    damage(acoustic);
    const ModelFiles model{dir.path(), acoustic.string(), (kModel / "en-us.lm.bin").string(),
                           (kModel / "cmudict-en-us.dict").string()};
    EXPECT_EQ(modelDamage(model).value_or(""), expected) << name;
  }
}

TEST(SpeechModels, PackageOwningNamesTheOneThatInstalledEveryFile) {
  const std::string mdef = (kModel / "en-us" / "mdef").string();
  const std::string dictionary = (kModel / "cmudict-en-us.dict").string();
  EXPECT_EQ(packageOwning({mdef, dictionary}).value_or("none"), "pocketsphinx-en-us");
  test::TempDir dir;
  // Through a link, as a models folder may hold one.
  fs::create_symlink(mdef, fs::path(dir.path()) / "mdef");
  EXPECT_EQ(packageOwning({dir.path() + "/mdef"}).value_or("none"), "pocketsphinx-en-us");
  // A file no package installed, alone or beside packaged ones; files of
  // two packages; a file that does not exist.
  writeAll(fs::path(dir.path()) / "copy", "x");
  EXPECT_EQ(packageOwning({dir.path() + "/copy"}), std::nullopt);
  EXPECT_EQ(packageOwning({mdef, dir.path() + "/copy"}), std::nullopt);
  EXPECT_EQ(packageOwning({mdef, "/usr/share/pocketsphinx/test/data/turtle.dic"}), std::nullopt);
  EXPECT_EQ(packageOwning({dir.path() + "/missing"}), std::nullopt);
}

}  // namespace
}  // namespace tolvo::speech
