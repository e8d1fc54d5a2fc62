// What the uinput keyboard sees of its readers: udev's database entry for
// a node, the processes that hold input nodes open, and whether they sleep.
// A small /proc of its own stands for the machine's; one case watches a
// real child process.

#include "helper/inject/uinput_device.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvo::helper::allAsleep;
using tolvo::helper::holdersOf;
using tolvo::helper::inputReaders;
using tolvo::helper::udevHasHandled;
using tolvo::helper::udevRunning;

class UinputReaders : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tolvo-readers.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A process `pid` named `comm` whose descriptors link to `files` and
  // whose threads are in `states` ("S", "R", ...).
  void process(pid_t pid, const std::string& comm, const std::vector<std::string>& files,
               const std::vector<std::string>& states = {"S"}) {
    const fs::path p = root_ / std::to_string(pid);
    fs::create_directories(p / "fd");
    std::ofstream(p / "comm") << comm << "\n";
    for (size_t i = 0; i < files.size(); ++i) fs::create_symlink(files[i], p / "fd" / std::to_string(i));
    for (size_t i = 0; i < states.size(); ++i) {
      const fs::path task = p / "task" / std::to_string(pid + static_cast<pid_t>(i));
      fs::create_directories(task);
      // A command with a space and a parenthesis, as /proc shows it.
      std::ofstream(task / "stat") << pid + static_cast<pid_t>(i) << " (" << comm << " (x) y) "
                                   << states[i] << " 1 1 1 0 -1\n";
    }
  }
  std::string dir() const { return root_.string(); }

  fs::path root_;
};

TEST_F(UinputReaders, InputReadersAreTheOtherProcessesHoldingEventNodes) {
  process(100, "sway", {"/dev/null", "/dev/input/event3", "socket:[123]"});
  process(200, "tolvo-helper", {"/dev/input/event3"});  // another helper's key stream
  process(300, "bash", {"/dev/pts/0", "/dev/input/mice"});
  process(getpid(), "self", {"/dev/input/event9"});
  process(400, "Xorg", {"/dev/input/event4", "/dev/input/event9"});
  fs::create_directories(root_ / "500");  // another user's: no readable fd folder
  fs::create_directories(root_ / "self");
  EXPECT_EQ(inputReaders(dir()), (std::vector<pid_t>{100, 400}));

  EXPECT_EQ(holdersOf({100, 400}, "/dev/input/event9", dir()), (std::vector<pid_t>{400}));
  EXPECT_EQ(holdersOf({100, 400}, "/dev/input/event3", dir()), (std::vector<pid_t>{100}));
  // A node whose name begins like another's is not it.
  EXPECT_TRUE(holdersOf({100, 400}, "/dev/input/event", dir()).empty());
  EXPECT_TRUE(holdersOf({100, 400}, "", dir()).empty());
  EXPECT_TRUE(inputReaders(dir() + "/missing").empty());
}

TEST_F(UinputReaders, AsleepOnlyWhenNoThreadIsRunnable) {
  process(100, "sway", {}, {"S", "S", "D"});
  process(200, "mutter", {}, {"S", "R", "S"});
  process(300, "Xorg", {}, {"R"});
  EXPECT_TRUE(allAsleep({100}, dir()));
  EXPECT_FALSE(allAsleep({200}, dir()));
  EXPECT_FALSE(allAsleep({100, 300}, dir()));
  // A process that is gone reads nothing any more: it holds nothing up.
  EXPECT_TRUE(allAsleep({100, 999}, dir()));
  EXPECT_TRUE(allAsleep({}, dir()));
}

TEST_F(UinputReaders, AChildBusyIsAwakeAndAChildWaitingIsAsleep) {
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Waits on the pipe, then spins until it is killed.
    if (read(toChild[0], &c, 1) == 1) {
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    _exit(0);
  }
  close(toChild[0]);
  bool asleep = false;
  for (int i = 0; i < 200 && !asleep; ++i) {
    asleep = allAsleep({child});
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asleep) << "a child blocked in read() never showed asleep";
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  bool awake = false;
  for (int i = 0; i < 200 && !awake; ++i) {
    awake = !allAsleep({child});
    if (!awake) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(awake) << "a spinning child showed asleep";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(toChild[1]);
}

TEST_F(UinputReaders, UdevHasHandledANodeWhenItsDatabaseEntryExists) {
  EXPECT_FALSE(udevRunning(dir()));
  std::ofstream(root_ / "control") << "";
  EXPECT_TRUE(udevRunning(dir()));
  // /dev/null is the character device 1:3.
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_FALSE(udevHasHandled("/dev/null", dir()));
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "c1:3") << "E:ID_INPUT=1\n";
  EXPECT_TRUE(udevHasHandled("/dev/null", dir()));
  // Not a character device, or gone.
  EXPECT_FALSE(udevHasHandled(dir(), dir()));
  EXPECT_FALSE(udevHasHandled("/dev/input/no-such-node", dir()));
  EXPECT_FALSE(udevHasHandled("", dir()));
}

}  // namespace
