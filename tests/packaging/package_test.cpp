// What `make package` and `cmake --install` deliver, from the stage that
// the packaging-stage fixture (stage_package.cmake) made once for this run:
// the Debian package's file list and control fields, and the installed
// programs running from a DESTDIR staging folder and from the unpacked
// package, far from the build folder.

#include "common/about.h"
#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// The installed programs are checked without a model download: every tolvo-stt
// started here runs on pocketsphinx, not on the default engine.
[[maybe_unused]] const bool kPocketsphinxChosen = ::setenv("TOLVO_STT_ENGINE", "pocketsphinx", 1) == 0;

namespace fs = std::filesystem;
using tolvo::test::run;

const std::string kStage = TOLVO_STAGE_DIR;
const std::vector<std::string> kPrograms = {"tolvo-helper", "tolvo-stt", "tolvo-llm"};

std::string debPath() {
  for (const auto& entry : fs::directory_iterator(kStage + "/deb"))
    if (entry.path().extension() == ".deb") return entry.path().string();
  ADD_FAILURE() << "no .deb in " << kStage << "/deb";
  return "";
}

std::string control(const std::string& field) {
  const auto r = run({"/usr/bin/dpkg-deb", "-f", debPath(), field});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string value = r.out;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Package, HoldsExactlyTheProgramsTheirPagesAndTheirDocuments) {
  const auto r = run({"/usr/bin/dpkg-deb", "-c", debPath()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines as `tar tv` writes them: mode, owner, size, date, time, path.
  std::set<std::string> files;
  std::set<std::string> executables;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    if (mode.empty() || mode[0] == 'd') continue;
    files.insert(path);
    if (mode == "-rwxr-xr-x") executables.insert(path);
    EXPECT_EQ(owner, "root/root") << line;
  }
  // Pages compressed and a copyright file and changelog beside the
  // README, as Debian's policy has them; the udev rule for /dev/uinput.
  const std::set<std::string> expected = {"./usr/bin/tolvo-helper",
                                          "./usr/bin/tolvo-stt",
                                          "./usr/bin/tolvo-llm",
                                          "./usr/share/man/man1/tolvo-helper.1.gz",
                                          "./usr/share/man/man1/tolvo-stt.1.gz",
                                          "./usr/share/man/man1/tolvo-llm.1.gz",
                                          "./usr/share/doc/tolvo/README.md",
                                          "./usr/share/doc/tolvo/copyright",
                                          "./usr/share/doc/tolvo/changelog.gz",
                                          "./usr/lib/udev/rules.d/70-tolvo-uinput.rules"};
  EXPECT_EQ(files, expected) << r.out;
  EXPECT_EQ(executables, (std::set<std::string>{"./usr/bin/tolvo-helper", "./usr/bin/tolvo-stt",
                                                "./usr/bin/tolvo-llm"}));
}

TEST(Package, NamesTheProjectVersionAndDependsOnTheLibrariesAndTheModel) {
  EXPECT_EQ(control("Package"), "tolvo");
  EXPECT_EQ(control("Version"), tolvo::projectVersion());
  const std::string depends = control("Depends");
  // The model is data no binary links, and libcurl is opened at run time,
  // so both are named by hand; the rest must come from the binaries'
  // shared-library needs, one package for each backend.
  for (const char* package : {"pocketsphinx-en-us", "libpocketsphinx3", "libsndfile1", "libsoxr0",
                              "libx11-6", "libxtst6", "libxi6", "libxkbcommon-x11-0",
                              "libatspi2.0-0", "libpulse0", "libcurl4", "libicu72", "libc6"}) {
    EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + package + "( |,|$)")))
        << package << " missing from: " << depends;
  }
  // No linker records which libcurl the programs need: the least version
  // that has every option they set is written down.
  EXPECT_TRUE(std::regex_search(depends, std::regex(R"((^|, )libcurl4 \(>= 7\.85\.0\)(,|$))")))
      << depends;
  // The vocabulary's unknown words need espeak-ng; without it they are
  // left out, so the package recommends it rather than depending on it.
  EXPECT_EQ(control("Recommends"), "espeak-ng");
  EXPECT_EQ(depends.find("espeak"), std::string::npos) << depends;
}

// The changelog's newest entry is the version packaged: a new version
// needs its entry in packaging/changelog.
TEST(Package, ChangelogsNewestEntryIsTheProjectVersion) {
  const std::string changelog = kStage + "/unpacked/usr/share/doc/tolvo/changelog.gz";
  tolvo::test::TempDir dir;
  const auto unpacked = run({"/bin/sh", "-c", "gzip -dc \"$0\" > \"$1\"", changelog,
                             dir.path() + "/changelog"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const auto r = run({"/usr/bin/dpkg-parsechangelog", "-l", dir.path() + "/changelog", "-S",
                      "Version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(tolvo::projectVersion()) + "\n");
}

// lintian, Debian's package checker, finds no error and no warning (its
// notes for information are left to taste).
TEST(Package, LintianFindsNoErrorOrWarning) {
  ASSERT_TRUE(fs::exists("/usr/bin/lintian")) << "lintian is missing: run scripts/install-deps";
  // lintian leaves temporary files behind: in a folder of the test's own.
  tolvo::test::TempDir scratch;
  const auto r = run({"/usr/bin/lintian", "--fail-on", "error,warning", debPath()}, "",
                     {{"TMPDIR", scratch.path()}}, std::chrono::seconds(240));
  std::string tags;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) tags += line + "\n";
  EXPECT_EQ(tags, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The trees to run the programs from: the DESTDIR install and the unpacked
// package (whose binaries are stripped).
class InstalledTree : public ::testing::TestWithParam<std::string> {
 protected:
  std::string bin(const std::string& program) const {
    return kStage + "/" + GetParam() + "/usr/bin/" + program;
  }
  std::string page(const std::string& program) const {
    return kStage + "/" + GetParam() + "/usr/share/man/man1/" + program + ".1.gz";
  }
};

TEST_P(InstalledTree, ProgramsAnswerVersionAndHelp) {
  for (const auto& program : kPrograms) {
    const auto version = run({bin(program), "--version"});
    EXPECT_EQ(version.status, 0) << program;
    EXPECT_EQ(version.out, tolvo::versionText(program));
    const auto help = run({bin(program), "--help"});
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_EQ(help.out.rfind("usage: " + program + " ", 0), 0u) << help.out;
  }
}

TEST_P(InstalledTree, ProgramsDoTheirJobs) {
  const auto transcript = run({bin("tolvo-stt"), tolvo::test::sourcePath("samples/speech.wav")});
  ASSERT_EQ(transcript.status, 0) << transcript.out << transcript.err;
  const auto result = nlohmann::json::parse(transcript.out);
  EXPECT_EQ(result.value("type", ""), "result");
  EXPECT_NE(result.value("text", "").find("himself"), std::string::npos) << transcript.out;

  const auto version = run({bin("tolvo-helper"), "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(nlohmann::json::parse(version.out).value("version", ""), "1");

  // Port 9 (discard) on loopback: nothing listens, so the model reads as
  // not enabled, and the probe still answers with status 0.
  const auto probe = run({bin("tolvo-llm"), "--probe"}, "",
                         {{"TOLVO_LLM_URL", "http://127.0.0.1:9/v1"}});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(nlohmann::json::parse(probe.out).value("available", true), false) << probe.out;
}

TEST_P(InstalledTree, ProgramsKeepTheirEmbeddedPropertyLists) {
  tolvo::test::TempDir dir;
  for (const auto& program : kPrograms) {
    const std::string out = dir.path() + "/" + program + ".plist";
    const auto r = run({"/usr/bin/objcopy", "--dump-section", ".info_plist=" + out, bin(program),
                        dir.path() + "/copy"});
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    EXPECT_NE(readFile(out).find("<key>CFBundleIdentifier</key>"), std::string::npos) << program;
  }
}

TEST_P(InstalledTree, ManualPagesRenderCleanlyWithTheProjectVersion) {
  for (const auto& program : kPrograms) {
    // Compressed as gzip -9n compresses: no name and no time in the header.
    const auto header = run({"/usr/bin/file", "-b", page(program)});
    EXPECT_TRUE(std::regex_match(
        header.out, std::regex("gzip compressed data, max compression, from Unix(, .*)?\n")))
        << program << ": " << header.out;
    const auto text = run({"/bin/gzip", "-dc", page(program)});
    ASSERT_EQ(text.status, 0) << program << ": " << text.err;
    EXPECT_NE(text.out.find("\"tolvo " + std::string(tolvo::projectVersion()) + "\""),
              std::string::npos)
        << program << ": the title line lacks the version";
    const auto r = run({"/usr/bin/man", "--warnings", "-l", page(program)}, "",
                       {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}});
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.err, "") << program;
    for (const char* section : {"SYNOPSIS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"})
      EXPECT_NE(r.out.find(section), std::string::npos) << program << " lacks " << section;
  }
}

INSTANTIATE_TEST_SUITE_P(Stage, InstalledTree, ::testing::Values("destdir", "unpacked"),
                         [](const auto& info) { return info.param; });

TEST(Package, PropertyListsCarryTheProjectVersion) {
  // The one version lives in CMake; the property lists that name a short
  // version must agree with it.
  for (const char* program : {"tolvo-stt", "tolvo-llm"}) {
    const std::string plist =
        readFile(tolvo::test::sourcePath(std::string("packaging/") + program + ".plist"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        plist, m, std::regex(R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>)")))
        << program;
    EXPECT_EQ(m[1].str(), tolvo::projectVersion()) << program;
  }
}

}  // namespace
