// tolvo-llm: builds the model server backend and dispatches on the
// arguments (--probe or --serve).

#include "llm/linux_model_server.h"
#include "llm/serve.h"

#include <csignal>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The host closed its end of a pipe: end quietly, as when a write fails.
void onBrokenPipe(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, onBrokenPipe);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tolvo::llm::ModelServer model(tolvo::llm::ServerConfig::fromEnvironment());
  tolvo::llm::dispatch(args, model);
}
