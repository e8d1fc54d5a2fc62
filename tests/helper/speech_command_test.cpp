// probeSpeech() and speech() as the host sees them, on the scripted
// recognizer in a forked child: the exact line and the exit status.

#include "helper/speech/speech.h"
#include "tests/helper/fakes/fake_speech.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tolvo::helper {
namespace {

struct Written {
  std::string out;
  int status = -1;
};

// Runs `command` in a child whose standard output is a pipe; the child
// exits with 0 when the command returns, as the dispatcher does.
Written inChild(const std::function<void()>& command) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    command();
    std::_Exit(0);
  }
  ::close(out[1]);
  Written w;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) w.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  w.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return w;
}

TEST(SpeechCommand, WritesTheTextOrTheFailureLineWithItsHint) {
  const auto text = inChild([] {
    fake::FakeSpeechServices services;
    services.deliveries = {{SpeechResult{"Dear \"Ana\"/ok", true}, std::nullopt, {}}};
    speech("/audio/clip.wav", "en-US", {}, services);
    services.finishDeliveries();
  });
  EXPECT_EQ(text.out, "{\"text\":\"Dear \\\"Ana\\\"\\/ok\"}\n");
  EXPECT_EQ(text.status, 0);

  const auto denied = inChild([] {
    fake::FakeSpeechServices services;
    services.status = kSpeechDenied;
    speech("/audio/clip.wav", "en-US", {}, services);
  });
  EXPECT_EQ(denied.out,
            "{\"error\":\"Speech recognition permission is off\",\"hint\":\"System Settings > "
            "Privacy & Security > Speech Recognition\"}\n");
  EXPECT_EQ(denied.status, 1);

  const auto missing = inChild([] {
    fake::FakeSpeechServices services;
    speech("/audio/other.wav", "en-US", {}, services);
  });
  EXPECT_EQ(missing.out, "{\"error\":\"Audio file not found\"}\n");
  EXPECT_EQ(missing.status, 1);
}

TEST(ProbeCommand, WritesOneAnswerAndNeverFails) {
  const auto unavailable = inChild([] {
    fake::FakeSpeechServices services;
    services.available = false;
    probeSpeech("en-US", services);
  });
  EXPECT_EQ(unavailable.out,
            "{\"available\":false,\"reason\":\"Speech recognizer is not available right now\"}\n");
  EXPECT_EQ(unavailable.status, 0);
}

}  // namespace
}  // namespace tolvo::helper
