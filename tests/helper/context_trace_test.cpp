// The debug trace of the context reads: the request lines and the
// attribute summary, in order, with TOLVO_DEBUG set for this whole binary
// (the trace switch is read once per process).

#include "helper/context/ax_reads.h"
#include "helper/context/context.h"
#include "tests/helper/fakes/fake_accessibility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tolvo::helper {
namespace {

const bool traceOn = (::setenv("TOLVO_DEBUG", "", 1), true);

using fake::FakeAccessibility;
using fake::FakeElement;
using fake::FakeTrust;
using fake::FakeWorkspace;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The trace lines without their "[  1.2 ms] " prefix.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    const auto close = line.find(" ms] ");
    lines.push_back(line[0] == '[' && close != std::string::npos ? line.substr(close + 5) : line);
  }
  return lines;
}

TEST(ContextTrace, ContextCommandLines) {
  ASSERT_TRUE(traceOn);
  FakeTrust trust;
  FakeAccessibility ax;
  FakeWorkspace workspace;
  // "e" with a combining accent and an emoji: three characters, five units.
  FakeElement e = fake::textField("ab e\xCC\x81\xF0\x9F\x98\x80 cd", {2, 5}, " e\xCC\x81\xF0\x9F\x98\x80");
  e.errors["AXSubrole"] = axerror::kNoValue;
  const auto field = ax.add(e);
  ax.focus(field);

  CaptureStderr();
  contextAnswer(true, trust, ax, workspace);
  EXPECT_EQ(messages(GetCapturedStderr()),
            (std::vector<std::string>{
                "trusted, looking for focus",
                "AXFocusedUIElement -> ok",
                "multiple 5 attrs -> ok",
                "role=AXTextField subrole=nil selected=3 chars range={2, 5} total=10",
                "stringForRange {0, 2} -> ok",
                "stringForRange {7, 3} -> ok",
                "done",
            }));
}

TEST(ContextTrace, FallbackReadsAndErrorCodes) {
  FakeTrust trust;
  FakeAccessibility ax;
  FakeWorkspace workspace;
  FakeElement e;
  e.multiple = AXMultipleResult{axerror::kCannotComplete, std::nullopt};
  e.attributes["AXRole"] = std::string("AXTextArea");
  e.attributes["AXSelectedTextRange"] = AXRangeValue{-1, 0};
  e.attributes["AXNumberOfCharacters"] = AXOther{"(list)"};
  const auto field = ax.add(e);
  ax.focus(field);

  CaptureStderr();
  contextAnswer(true, trust, ax, workspace);
  EXPECT_EQ(messages(GetCapturedStderr()),
            (std::vector<std::string>{
                "trusted, looking for focus",
                "AXFocusedUIElement -> ok",
                "multiple 5 attrs -> error -25204",
                "AXRole -> ok",
                "AXSubrole -> error -25205",
                "AXSelectedText -> error -25205",
                "AXSelectedTextRange -> ok",
                "AXNumberOfCharacters -> ok",
                "role=AXTextArea subrole=nil selected=nil range=nil total=(list)",
                "AXValue -> error -25205",
                "done",
            }));
}

TEST(ContextTrace, SelectionLineHasNoRangeOrTotal) {
  FakeTrust trust;
  FakeAccessibility ax;
  FakeWorkspace workspace;
  const auto field = ax.add(fake::textField("abc", {0, 3}, "abc"));
  ax.focus(field);
  CaptureStderr();
  contextAnswer(false, trust, ax, workspace);
  const auto lines = messages(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "role=AXTextField subrole=nil selected=3 chars");
}

}  // namespace
}  // namespace tolvo::helper
