// What the uinput keyboard sees of its readers: udev's database entry for
// a node, the processes that hold input nodes open, and whether they are
// idle in their event loops.
// A small /proc of its own stands for the machine's; one case watches a
// real child process.

#include "helper/inject/uinput_device.h"

#include <gtest/gtest.h>
#include <poll.h>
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
using tolvo::helper::allIdle;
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
  // whose threads are in `states` ("S", "R", ...); its main thread waits
  // in `wchan` (none: no such file).
  void process(pid_t pid, const std::string& comm, const std::vector<std::string>& files,
               const std::vector<std::string>& states = {"S"}, const std::string& wchan = "") {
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
      if (i == 0 && !wchan.empty()) std::ofstream(task / "wchan") << wchan;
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

TEST_F(UinputReaders, IdleOnlyWithNoThreadRunnableAndTheMainOneInItsEventLoop) {
  process(100, "sway", {}, {"S", "S", "D"});
  process(200, "mutter", {}, {"S", "R", "S"}, "do_epoll_wait");
  process(300, "Xorg", {}, {"R"});
  process(400, "sway", {}, {"S"}, "do_epoll_wait");
  process(500, "labwc", {}, {"S"}, "do_sys_poll");
  process(600, "Xorg", {}, {"S"}, "do_select");
  // Asleep while it waits for the display: it is drawing, not reading.
  process(700, "sway", {}, {"S"}, "dma_fence_default_wait");
  // Another user's process: the kernel does not say where it waits.
  process(800, "kwin_wayland", {}, {"S", "S"}, "0");
  EXPECT_TRUE(allIdle({100}, dir()));
  EXPECT_FALSE(allIdle({200}, dir()));
  EXPECT_FALSE(allIdle({100, 300}, dir()));
  EXPECT_TRUE(allIdle({400, 500, 600, 800}, dir()));
  EXPECT_FALSE(allIdle({400, 700}, dir()));
  // A process that is gone reads nothing any more: it holds nothing up.
  EXPECT_TRUE(allIdle({100, 999}, dir()));
  EXPECT_TRUE(allIdle({}, dir()));
}

TEST_F(UinputReaders, AChildSpinningIsBusyAndAChildWaitingInPollIsIdle) {
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Waits on the pipe in poll, then spins until it is killed.
    pollfd p{toChild[0], POLLIN, 0};
    if (poll(&p, 1, -1) != 1) _exit(1);
    if (read(toChild[0], &c, 1) == 1) {
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    _exit(0);
  }
  close(toChild[0]);
  bool asleep = false;
  for (int i = 0; i < 200 && !asleep; ++i) {
    asleep = allIdle({child});
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asleep) << "a child waiting in poll() never showed idle";
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  bool awake = false;
  for (int i = 0; i < 200 && !awake; ++i) {
    awake = !allIdle({child});
    if (!awake) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(awake) << "a spinning child showed idle";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(toChild[1]);

  // Asleep, but not in an event loop: it reads nothing meanwhile.
  const pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    for (;;) sleep(60);
  }
  std::string where;
  for (int i = 0; i < 200 && where.find("sleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream w("/proc/" + std::to_string(sleeper) + "/wchan");
    std::getline(w, where);
  }
  EXPECT_NE(where.find("sleep"), std::string::npos) << where;
  EXPECT_FALSE(allIdle({sleeper}));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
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
