// The manual pages kept up to date with the sources: every environment
// variable a program's code reads is named in the ENVIRONMENT section of
// its page, and every folder it falls back to when an XDG variable is unset
// is named in the page too. Code in common/ and speech/ belongs to both
// speech programs (tolvo-helper and tolvo-stt).

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using tolvo::test::sourcePath;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the sources of a page's programs read, each with the file that reads it.
struct Reads {
  std::map<std::string, std::string> variables;
  std::map<std::string, std::string> fallbacks;  // "~/.cache" and the like
};

// The folders whose code each page documents.
const std::map<std::string, std::vector<std::string>> kFoldersOfPage = {
    {"tolvo-helper", {"helper", "common", "speech"}},
    {"tolvo-stt", {"stt", "common", "speech"}},
    {"tolvo-llm", {"llm"}},
};

Reads readsOf(const std::vector<std::string>& folders) {
  // getenv("NAME") with any name, and a string that is exactly the name of
  // one of the project's, the hub's or XDG's variables (the code passes
  // such names to helpers that read them).
  const std::regex getenvCall(R"re(getenv\("([A-Z][A-Z0-9_]*)"\))re");
  const std::regex variableName(R"re("((?:TOLVO|HF|XDG)_[A-Z0-9_]+)")re");
  const std::regex xdgFallback(R"re(xdgFolder\("XDG_[A-Z_]+", "([^"]+)"\))re");
  Reads reads;
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(sourcePath(folder))) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".h") continue;
      const std::string text = readFile(entry.path());
      const std::string where = fs::relative(entry.path(), sourcePath("")).string();
      for (const auto* pattern : {&getenvCall, &variableName})
        for (std::sregex_iterator m(text.begin(), text.end(), *pattern), end; m != end; ++m)
          reads.variables.emplace((*m)[1], where);
      for (std::sregex_iterator m(text.begin(), text.end(), xdgFallback), end; m != end; ++m)
        reads.fallbacks.emplace("~/" + (*m)[1].str(), where);
    }
  }
  // The home folder is written as "~" in the pages.
  reads.variables.erase("HOME");
  return reads;
}

// The text of section `name` of a page's source (to the next .SH).
std::string section(const std::string& page, const std::string& name) {
  const size_t start = page.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool namesWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto isNamePart = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    const bool startsWord = at == 0 || !isNamePart(text[at - 1]);
    const bool endsWord = at + word.size() == text.size() || !isNamePart(text[at + word.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

TEST(ManualPages, NameEveryVariableTheirProgramsRead) {
  for (const auto& [program, folders] : kFoldersOfPage) {
    SCOPED_TRACE(program);
    const std::string page = readFile(sourcePath("doc/man/" + program + ".1"));
    const std::string environment = section(page, "ENVIRONMENT");
    ASSERT_FALSE(environment.empty()) << "no ENVIRONMENT section";
    const Reads reads = readsOf(folders);
    // The scan itself works: each program reads variables of its own.
    EXPECT_FALSE(reads.variables.empty());
    for (const auto& [variable, where] : reads.variables)
      EXPECT_TRUE(namesWord(environment, variable)) << variable << " (read in " << where << ")";
    for (const auto& [folder, where] : reads.fallbacks)
      EXPECT_NE(page.find(folder), std::string::npos)
          << folder << " (the fallback in " << where << ")";
  }
}

TEST(ManualPages, TheScanFindsWhatTheProgramsAreKnownToRead) {
  // Guards the scan: a pattern that stopped matching would pass every page.
  const Reads helper = readsOf(kFoldersOfPage.at("tolvo-helper"));
  for (const char* variable :
       {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "XDG_STATE_HOME", "XDG_CACHE_HOME",
        "TOLVO_STT_ENGINE", "TOLVO_STT_URL", "HF_HUB_CACHE"})
    EXPECT_EQ(helper.variables.count(variable), 1u) << variable;
  EXPECT_EQ(helper.fallbacks.count("~/.local/state"), 1u);
  EXPECT_EQ(helper.fallbacks.count("~/.cache"), 1u);
  const Reads llm = readsOf(kFoldersOfPage.at("tolvo-llm"));
  for (const char* variable : {"TOLVO_LLM_URL", "TOLVO_LLM_MODEL"})
    EXPECT_EQ(llm.variables.count(variable), 1u) << variable;
  EXPECT_EQ(llm.variables.count("TOLVO_STT_ENGINE"), 0u);
}

}  // namespace
