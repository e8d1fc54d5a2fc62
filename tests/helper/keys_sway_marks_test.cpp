// The marks by which sway key streams share their bindings: who holds a
// code, what a stream that lets codes go or starts after a killed one must
// unbind, and the file that holds them.

#include "helper/hotkeys/sway_binding_marks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace tolvo::helper;

const std::string kSock = "/run/user/1000/sway-ipc.1000.77.sock";
const std::string kOtherSock = "/run/user/1000/sway-ipc.1000.99.sock";
constexpr MarkOwner kSelf{100, 5000};
constexpr MarkOwner kLive{200, 6000};
constexpr MarkOwner kDead{300, 7000};

SwayMark mark(const MarkOwner& owner, int64_t code, const std::string& socket = kSock) {
  return {owner.pid, owner.started, code, socket};
}

bool alive(const MarkOwner& owner) { return owner.pid != kDead.pid; }

TEST(SwayMarks, WhatIsUnboundAndWhatIsKept) {
  struct Case {
    const char* what;
    std::vector<SwayMark> before;
    std::set<int64_t> codes;
    bool bindingsGone;
    std::set<int64_t> unbind;
    std::vector<SwayMark> after;
  };
  const std::vector<Case> cases = {
      {"a first swallow", {}, {61}, false, {}, {mark(kSelf, 61)}},
      {"a code let go", {mark(kSelf, 61), mark(kSelf, 0)}, {0}, false, {61}, {mark(kSelf, 0)}},
      {"a code another stream still holds",
       {mark(kSelf, 61), mark(kLive, 61)},
       {},
       false,
       {},
       {mark(kLive, 61)}},
      {"a killed stream's codes, one also held by a living one",
       {mark(kDead, 61), mark(kDead, 0), mark(kLive, 0)},
       {},
       false,
       {61},
       {mark(kLive, 0)}},
      {"a killed stream's code that this stream takes on",
       {mark(kDead, 61)},
       {61},
       false,
       {},
       {mark(kSelf, 61)}},
      {"after a reload a killed stream's bindings are gone already",
       {mark(kDead, 61), mark(kSelf, 0)},
       {0},
       true,
       {},
       {mark(kSelf, 0)}},
      {"a reused pid is another process",
       {mark(MarkOwner{kLive.pid, 1}, 61)},
       {},
       false,
       {61},
       {}},
      {"marks of another sway are kept while it runs, and never unbound here",
       {mark(kDead, 61, kOtherSock), mark(kLive, 0, "/gone.sock")},
       {},
       false,
       {},
       {mark(kDead, 61, kOtherSock)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto update = updateSwayMarks(
        c.before, kSock, kSelf, c.codes, c.bindingsGone,
        [](const MarkOwner& o) { return alive(o) && !(o.pid == kLive.pid && o.started == 1); },
        [](const std::string& path) { return path == kOtherSock; });
    EXPECT_EQ(update.unbind, c.unbind);
    EXPECT_EQ(update.marks, c.after);
  }
}

TEST(SwayMarks, TheTextReadsBackAndBrokenLinesAreDropped) {
  const std::vector<SwayMark> marks = {mark(kSelf, 61), mark(kLive, 0, "/tmp/a b/sway.sock")};
  EXPECT_EQ(parseSwayMarks(formatSwayMarks(marks)), marks);
  EXPECT_EQ(parseSwayMarks("100 5000 61 /s\n"
                           "x 1 2 /s\n"
                           "-4 1 2 /s\n"
                           "4 1 -2 /s\n"
                           "4 1 2\n"
                           "4 1 2 \n"
                           "99999999999999999999 1 2 /s\n"
                           "\n"
                           "7 8 9 /t"),
            (std::vector<SwayMark>{{100, 5000, 61, "/s"}, {7, 8, 9, "/t"}}));
}

TEST(SwayMarks, OwnersAreAliveByPidAndStartTime) {
  const auto self = currentMarkOwner();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_NE(self.started, 0u);
  EXPECT_TRUE(markOwnerAlive(self));
  EXPECT_FALSE(markOwnerAlive({self.pid, self.started + 1}));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const MarkOwner gone{child, 0};
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(markOwnerAlive(gone));
  EXPECT_FALSE(markOwnerAlive({0, 0}));
  EXPECT_FALSE(markOwnerAlive({int64_t{1} << 40, 0}));
}

class SwayMarksOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/tmk-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SwayMarksOnDisk, TheFileIsLockedWhileOpenAndKeepsWhatWasWritten) {
  const std::string path = dir_ + "/tolvo-sway-keys";
  {
    SwayMarksFile file(path);
    ASSERT_TRUE(file.open());
    EXPECT_TRUE(file.marks().empty());
    file.write({mark(kSelf, 61), mark(kSelf, 0)});
    file.write({mark(kSelf, 0)});  // shorter: nothing of the first is left
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  SwayMarksFile again(path);
  EXPECT_EQ(again.marks(), std::vector<SwayMark>{mark(kSelf, 0)});
}

TEST_F(SwayMarksOnDisk, APlaceThatIsNoFileOfOursHoldsNothing) {
  // A symbolic link, a folder, no XDG_RUNTIME_DIR.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "1 2 3 /s\n";
  std::filesystem::create_symlink(target, dir_ + "/link");
  std::filesystem::create_directory(dir_ + "/folder");
  for (const auto& path : {dir_ + "/link", dir_ + "/folder"}) {
    SCOPED_TRACE(path);
    SwayMarksFile file(path);
    EXPECT_FALSE(file.open());
    file.write({mark(kSelf, 61)});
    EXPECT_EQ(file.marks(), std::vector<SwayMark>{mark(kSelf, 61)});
  }
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1 2 3 /s\n");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(SwayMarksFile::defaultPath());
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(SwayMarksFile::defaultPath(), dir_ + "/tolvo-sway-keys");
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
