// The information property list embedded in the helper's binary.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

std::map<std::string, std::string> embeddedEntries(const std::string& program) {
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
  std::map<std::string, std::string> entries;
  const std::regex entry(R"(<key>([^<]*)</key>\s*<string>([^<]*)</string>)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    entries[(*it)[1]] = (*it)[2];
  return entries;
}

TEST(EmbeddedPlist, HelperCarriesItsEntries) {
  const auto e = embeddedEntries(tolvo::test::binary("tolvo-helper"));
  EXPECT_EQ(e.size(), 5u);
  EXPECT_EQ(e.at("CFBundleName"), "Tolvo Helper");
  EXPECT_EQ(e.at("CFBundleVersion"), "1");
  EXPECT_EQ(e.at("NSSpeechRecognitionUsageDescription"),
            "Tolvo turns what you say into text on your device.");
  EXPECT_EQ(e.at("NSMicrophoneUsageDescription"), "Tolvo listens while you hold your key.");
  EXPECT_TRUE(std::regex_match(e.at("CFBundleIdentifier"), std::regex(R"([a-z]+(\.[a-z]+){2,})")));
}

}  // namespace
