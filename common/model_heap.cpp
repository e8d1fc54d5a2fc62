#include "common/model_heap.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tolvo {

namespace {

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
// The heap grows by 64 MB at a time, and every region it gets is advised
// for huge pages.
constexpr const char* kModelHeap = "glibc.malloc.top_pad=67108864:glibc.malloc.hugetlb=1";
// Set in the program started again: "-" when the caller had no
// GLIBC_TUNABLES, else "=" and the caller's value.
constexpr const char* kCallersTunables = "TOLVO_CALLERS_TUNABLES";

void putBack(const char* callers) {
  if (callers[0] == '=') ::setenv(kTunablesVariable, callers + 1, 1);
  else ::unsetenv(kTunablesVariable);
  ::unsetenv(kCallersTunables);
}

}  // namespace

void useModelHeap(char** argv) {
  if (const char* callers = std::getenv(kCallersTunables)) {
    putBack(std::string(callers).c_str());
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* own = std::getenv(kTunablesVariable);
  const std::string callers = own != nullptr ? std::string("=") + own : std::string("-");
  const std::string tunables =
      own != nullptr && *own != '\0' ? std::string(kModelHeap) + ":" + own : std::string(kModelHeap);
  if (::setenv(kCallersTunables, callers.c_str(), 1) != 0) return;
  if (::setenv(kTunablesVariable, tunables.c_str(), 1) != 0) {
    putBack(callers.c_str());
    return;
  }
  ::execv("/proc/self/exe", argv);
  // Not started again: on with the default heap.
  putBack(callers.c_str());
}

}  // namespace tolvo
