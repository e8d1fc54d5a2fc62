// tolvo-llm: builds the model server backend and dispatches on the
// arguments (--probe or --serve).

#include "llm/linux_model_server.h"
#include "llm/serve.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, onBrokenPipe);
  mallopt(M_MMAP_THRESHOLD, kReusedBufferBytes);
  mallopt(M_TRIM_THRESHOLD, 2 * kReusedBufferBytes);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tolvo::llm::ModelServer model(tolvo::llm::ServerConfig::fromEnvironment());
  tolvo::llm::dispatch(args, model);
}
