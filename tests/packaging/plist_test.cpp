// The information property list embedded in each program's binary, read
// back from its .info_plist section.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using Entries = std::map<std::string, std::string>;

Entries embeddedEntries(const std::string& program) {
  tolvo::test::TempDir dir;
  const std::string out = dir.path() + "/plist";
  const auto r = tolvo::test::run(
      {"/usr/bin/objcopy", "--dump-section", ".info_plist=" + out, program, dir.path() + "/copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("<plist version=\"1.0\">"), std::string::npos) << text;
  Entries entries;
  const std::regex entry(R"(<key>([^<]*)</key>\s*<string>([^<]*)</string>)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    entries[(*it)[1]] = (*it)[2];
  return entries;
}

struct ProgramPlist {
  std::string program;
  Entries expected;  // every entry but CFBundleIdentifier, whose value is ours
};

class EmbeddedPlist : public ::testing::TestWithParam<ProgramPlist> {};

TEST_P(EmbeddedPlist, CarriesExactlyItsEntries) {
  Entries e = embeddedEntries(tolvo::test::binary(GetParam().program));
  ASSERT_TRUE(e.count("CFBundleIdentifier")) << GetParam().program;
  EXPECT_TRUE(std::regex_match(e["CFBundleIdentifier"], std::regex(R"([a-z]+(\.[a-z-]+){2,})")))
      << e["CFBundleIdentifier"];
  e.erase("CFBundleIdentifier");
  EXPECT_EQ(e, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EmbeddedPlist,
    ::testing::Values(
        ProgramPlist{"tolvo-helper",
                     {{"CFBundleName", "Tolvo Helper"},
                      {"CFBundleVersion", "1"},
                      {"NSSpeechRecognitionUsageDescription",
                       "Tolvo turns what you say into text on your device."},
                      {"NSMicrophoneUsageDescription", "Tolvo listens while you hold your key."}}},
        ProgramPlist{"tolvo-stt",
                     {{"CFBundleName", "tolvo-stt"},
                      {"CFBundleShortVersionString", "0.1.0"},
                      {"CFBundleVersion", "1"},
                      {"NSSpeechRecognitionUsageDescription",
                       "Tolvo transcribes your dictation on your device."},
                      {"NSMicrophoneUsageDescription", "Tolvo listens while you hold your key."}}},
        ProgramPlist{"tolvo-llm",
                     {{"CFBundleName", "tolvo-llm"},
                      {"CFBundleShortVersionString", "0.1.0"},
                      {"CFBundleVersion", "1"}}}),
    [](const auto& info) {
      std::string name = info.param.program;
      std::erase(name, '-');
      return name;
    });

}  // namespace
