// The loads' cache folder does not grow with every model copy: a new
// stamp prunes the cut dictionaries and stamps of models whose files are
// gone or changed, and what a write left behind, and keeps what the
// models still there use.

#include "common/speech_decoder.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <pocketsphinx.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace tolvo::speech {
namespace {

namespace fs = std::filesystem;

const fs::path kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
const fs::path kTestData = "/usr/share/pocketsphinx/test/data";

// A model folder of its own: links to the turtle model's files, so that
// its cut and stamp have names of their own, as every copy's do.
ModelFiles modelCopyIn(const fs::path& folder) {
  fs::create_directories(folder);
  fs::create_directory_symlink(kAcousticModel, folder / "acoustic");
  fs::create_symlink(kTestData / "turtle.lm.bin", folder / "turtle.lm.bin");
  fs::create_symlink(kTestData / "turtle.dic", folder / "turtle.dict");
  return ModelFiles{folder.string(), (folder / "acoustic").string(),
                    (folder / "turtle.lm.bin").string(), (folder / "turtle.dict").string()};
}

void load(const ModelFiles& model) {
  LoadedDecoder loaded = loadDecoder(model);
  ASSERT_NE(loaded.decoder, nullptr) << model.folder << ": " << loaded.error;
  ps_free(loaded.decoder);
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Sets every file in `folder` an hour back, older than any load in progress.
void ageAll(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(SpeechDecoderCache, ANewStampPrunesWhatNoModelUsesAnyMore) {
  test::TempDir cache;
  test::TempDir models;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  const fs::path kept = fs::path(cache.path()) / "tolvo";
  const fs::path root = models.path();

  const ModelFiles staying = modelCopyIn(root / "staying");
  load(staying);
  const std::set<std::string> ofStaying = namesIn(kept);
  ASSERT_EQ(ofStaying.size(), 2u);  // its cut and its stamp
  // Three copies that go, and one whose dictionary changes.
  for (const char* name : {"gone-1", "gone-2", "gone-3"}) load(modelCopyIn(root / name));
  const ModelFiles changing = modelCopyIn(root / "changing");
  load(changing);
  EXPECT_EQ(namesIn(kept).size(), 10u);
  for (const char* name : {"gone-1", "gone-2", "gone-3"}) fs::remove_all(root / name);
  fs::remove(changing.dictionary);
  fs::copy_file(kTestData / "turtle.dic", changing.dictionary);
  // What writes that were cut off left behind: an old one and a young one.
  const std::string cutName = *std::find_if(ofStaying.begin(), ofStaying.end(), [](const std::string& n) {
    return n.rfind("dictionary-", 0) == 0;
  });
  std::ofstream(kept / (cutName + ".old123")) << "half";
  ageAll(kept);
  std::ofstream(kept / (cutName + ".new456")) << "half";
  // A file of another name is never touched.
  std::ofstream(kept / "unrelated") << "x";

  // The next new stamp, of the changed model, prunes.
  load(changing);
  const std::set<std::string> after = namesIn(kept);
  std::set<std::string> expected = ofStaying;
  expected.insert(cutName + ".new456");
  expected.insert("unrelated");
  size_t ofChanging = 0;
  for (const std::string& name : after) {
    if (expected.count(name) != 0) continue;
    ++ofChanging;
    EXPECT_TRUE(name.rfind("dictionary-", 0) == 0 || name.rfind("loaded-", 0) == 0) << name;
  }
  for (const std::string& name : expected) EXPECT_EQ(after.count(name), 1u) << name;
  EXPECT_EQ(ofChanging, 2u);  // the changed model's new cut and stamp
  EXPECT_EQ(after.size(), expected.size() + 2);
  // What stays still serves: the staying model loads from its kept cut as
  // one loaded before.
  EXPECT_TRUE(loadedBefore(staying));
  EXPECT_TRUE(loadedBefore(changing));
  load(staying);
  EXPECT_EQ(namesIn(kept), after);
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace tolvo::speech
