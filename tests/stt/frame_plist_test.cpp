// The information property list embedded in tolvo-stt's binary.

#include "tests/support/process.h"
#include "tests/support/services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

TEST(EmbeddedPlist, SttCarriesItsEntries) {
  tolvo::test::TempDir dir;
  const std::string out = dir.path() + "/plist";
  const auto r = tolvo::test::run({"/usr/bin/objcopy", "--dump-section", ".info_plist=" + out,
                                   tolvo::test::binary("tolvo-stt"), dir.path() + "/copy"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  ASSERT_NE(text.find("<plist version=\"1.0\">"), std::string::npos) << text;
  std::map<std::string, std::string> e;
  const std::regex entry(R"(<key>([^<]*)</key>\s*<string>([^<]*)</string>)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    e[(*it)[1]] = (*it)[2];
  EXPECT_EQ(e.size(), 6u);
  EXPECT_EQ(e["CFBundleName"], "tolvo-stt");
  EXPECT_EQ(e["CFBundleShortVersionString"], "0.1.0");
  EXPECT_EQ(e["CFBundleVersion"], "1");
  EXPECT_EQ(e["NSSpeechRecognitionUsageDescription"],
            "Tolvo transcribes your dictation on your device.");
  EXPECT_EQ(e["NSMicrophoneUsageDescription"], "Tolvo listens while you hold your key.");
  EXPECT_TRUE(std::regex_match(e["CFBundleIdentifier"], std::regex(R"([a-z]+(\.[a-z]+){2,})")));
}

}  // namespace
