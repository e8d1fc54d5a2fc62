// bench/lib/summary.py and bench/lib/relay, which collect the rows of the
// table that `make bench` ends with: a row must not be lost or mangled on
// its way from a bench's output to the table, a figure that is missing or
// not a number must show as "-", and a malformed row must stop the run with
// an error that names its line instead of dropping the figure.

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tolvo::test::EnvChanges;
using tolvo::test::run;
using tolvo::test::sourcePath;

std::string tempFile() {
  char path[] = "/tmp/tolvo-summary-test.XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  return path;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The table's row of `measure` (the line that holds it), or "".
std::string rowOf(const std::string& table, const std::string& measure) {
  for (const auto& line : lines(table)) {
    if (line.find("| " + measure + " |") != std::string::npos) return line;
  }
  return "";
}

TEST(BenchSummary, RelayedRowsReachTheTableWithMissingAndNonFiniteFiguresAsDashes) {
  const std::string file = tempFile();
  // A bench's output: ordinary lines, a full row (ratio worked out), a row
  // with a ratio of its own and "higher" better, one without a peer, one
  // whose figures are not finite numbers, and one whose measure holds a
  // "|", ending with a carriage return as a console's lines do.
  const std::string output =
      "| a table of the bench's own |\n"
      "record {\"measure\":\"full\",\"ours\":3,\"peer\":\"the peer\",\"theirs\":4}\n"
      "between\n"
      "record {\"measure\":\"given ratio\",\"ours\":500,\"peer\":\"p\",\"theirs\":1000,"
      "\"ratio\":0.45,\"better\":\"higher\"}\n"
      "record {\"measure\":\"alone\",\"ours\":0.25}\n"
      "record {\"measure\":\"not finite\",\"ours\":NaN,\"peer\":\"p\",\"theirs\":Infinity}\n"
      "record {\"measure\":\"a | b\",\"ours\":1,\"peer\":\"p\",\"theirs\":null}\r\n"
      "the end\n";
  const auto relayed = run({"/usr/bin/python3", sourcePath("bench/lib/summary.py"), "relay", "demo"},
                           output, EnvChanges{{"TOLVO_BENCH_SUMMARY", file}});
  ASSERT_EQ(relayed.status, 0) << relayed.err;
  // Every other line is passed on, in order.
  const auto passed = lines(relayed.out);
  std::vector<std::string> others;
  for (const auto& line : passed) {
    if (line.rfind("summary: ", 0) != 0) others.push_back(line);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"| a table of the bench's own |", "between", "the end"}));
  EXPECT_EQ(lines(contents(file)).size(), 5u);

  const auto printed = run({"/usr/bin/python3", sourcePath("bench/lib/summary.py"), "print", file,
                            "2027-01-02", "a machine"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  const std::string& table = printed.out;
  EXPECT_EQ(lines(table).front(), "2027-01-02, a machine");
  EXPECT_NE(rowOf(table, "full").find("| demo | full | 3.00 | the peer | 4.00 | 0.75 (<1) |"),
            std::string::npos)
      << table;
  EXPECT_NE(rowOf(table, "given ratio").find("| 500 | p | 1000 | 0.45 (>1) |"), std::string::npos)
      << table;
  EXPECT_NE(rowOf(table, "alone").find("| 0.25 | - | - | - |"), std::string::npos) << table;
  EXPECT_NE(rowOf(table, "not finite").find("| - | p | - | - |"), std::string::npos) << table;
  EXPECT_NE(rowOf(table, "a \\| b").find("| 1.00 | p | - | - |"), std::string::npos) << table;
  // Every row has the header's number of cells: nothing split a column.
  const auto header = lines(table)[2];
  const auto cells = [](const std::string& line) {
    size_t n = 0;
    for (size_t i = 0; i < line.size(); ++i) n += line[i] == '|' && (i == 0 || line[i - 1] != '\\');
    return n;
  };
  for (const auto& line : lines(table)) {
    if (line.rfind("| demo |", 0) == 0) {
      EXPECT_EQ(cells(line), cells(header)) << line;
    }
  }
  std::remove(file.c_str());
}

TEST(BenchSummary, MalformedRowsStopWithTheirLineAndTheCommandsStatusIsKept) {
  const std::string file = tempFile();
  const std::string relay = sourcePath("bench/lib/relay");
  struct Case {
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fine\nrecord {\"measure\": \"x\", \"ours\": 1\n", "line 2: not a summary row"},
      {"record {\"ours\": 1}\n", "line 1: not a summary row: it has no measure"},
      {"record {\"measure\": \"x\", \"our\": 1}\n", "line 1: not a summary row: unknown our"},
  };
  for (const auto& c : cases) {
    const auto result = run({"/usr/bin/python3", sourcePath("bench/lib/summary.py"), "relay", "demo"},
                            c.output, EnvChanges{{"TOLVO_BENCH_SUMMARY", file}});
    EXPECT_NE(result.status, 0) << c.output;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.output << result.err;
  }
  EXPECT_EQ(contents(file), "");

  // bench/lib/relay ends with the bench's status, and fails for a malformed
  // row even when the bench itself succeeded.
  const auto failed = run({relay, "demo", "/bin/sh", "-c",
                           "echo 'record {\"measure\":\"m\",\"ours\":2}'; exit 3"},
                          "", EnvChanges{{"TOLVO_BENCH_SUMMARY", file}});
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.out.find("summary: demo | m | 2.00"), std::string::npos) << failed.out;
  const auto malformed = run({relay, "demo", "/bin/sh", "-c", "echo 'record {oops'"}, "",
                             EnvChanges{{"TOLVO_BENCH_SUMMARY", file}});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_NE(malformed.err.find("not a summary row"), std::string::npos) << malformed.err;

  // A summary file with a line that is not a row names the file and line.
  {
    std::ofstream out(file);
    out << "{\"bench\":\"a\",\"measure\":\"m\",\"ours\":1}\n[1, 2]\n";
  }
  const auto printed = run({"/usr/bin/python3", sourcePath("bench/lib/summary.py"), "print", file});
  EXPECT_NE(printed.status, 0);
  EXPECT_NE(printed.err.find(file + ":2: not a summary row"), std::string::npos) << printed.err;
  std::remove(file.c_str());
}

}  // namespace
