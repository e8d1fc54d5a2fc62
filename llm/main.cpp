// tolvo-llm: builds the model server backend and dispatches on the
// arguments (--probe or --serve).

#include "llm/linux_model_server.h"
#include "llm/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

namespace {

// The host closed its end of a pipe: end quietly, as when a write fails.
void onBrokenPipe(int) { _exit(0); }

// A long prompt passes through several buffers of its size (the line, the
// request body, the answer, the reply line). Buffers up to this size come
// from the heap, and freed heap memory up to twice it is kept, so that
// each request reuses the pages of the last one instead of mapping fresh
// ones and taking a page fault for every 4 KB of them.
constexpr int kReusedBufferBytes = 16 * 1024 * 1024;

// A pipe holds 64 KB by default, so a prompt or an answer of a megabyte
// would cross it in sixteen pieces, each waking the reader and then the
// writer. The host's pipes are asked to hold this much (never less than
// they hold already); where the system refuses (a limit, not a pipe) they
// stay as they are.
constexpr int kPipeBytes = 1024 * 1024;

void widenPipe(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeBytes) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, onBrokenPipe);
  mallopt(M_MMAP_THRESHOLD, kReusedBufferBytes);
  mallopt(M_TRIM_THRESHOLD, 2 * kReusedBufferBytes);
  widenPipe(STDIN_FILENO);
  widenPipe(STDOUT_FILENO);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tolvo::llm::ModelServer model(tolvo::llm::ServerConfig::fromEnvironment());
  tolvo::llm::dispatch(args, model);
}
