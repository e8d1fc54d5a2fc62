// tolvo-helper: builds the Linux platform and runs the command table.

#include "helper/frame/dispatch.h"

#include <cstdlib>

int main(int argc, char** argv) {
  tolvo::helper::LinuxSystemInfo system;
  tolvo::helper::Platform platform{system};
  tolvo::helper::dispatch(tolvo::helper::Args(argv, argv + argc), platform);
  std::exit(0);
}
