// The model heap's start again: the program started with the heap settings
// puts the caller's own GLIBC_TUNABLES back (or none, as the caller had
// none) before it starts programs of its own. (That tolvo-stt really
// starts again with them is in the pocketsphinx process tests.)

#include "common/model_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvo {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ModelHeap, TheProgramStartedAgainHasTheCallersEnvironmentBack) {
  struct Case {
    const char* marker;  // as the first start left it for the second
    std::optional<std::string> callers;
  };
  for (const Case& c : {Case{"-", std::nullopt}, Case{"=", std::string()},
                        Case{"=glibc.malloc.perturb=0", std::string("glibc.malloc.perturb=0")}}) {
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.top_pad=67108864:glibc.malloc.hugetlb=1", 1);
    ::setenv("TOLVO_CALLERS_TUNABLES", c.marker, 1);
    char program[] = "model_heap_test";
    char* argv[] = {program, nullptr};
    // Returns at once: this is the program started again.
    useModelHeap(argv);
    EXPECT_EQ(variable("GLIBC_TUNABLES"), c.callers) << c.marker;
    EXPECT_EQ(variable("TOLVO_CALLERS_TUNABLES"), std::nullopt) << c.marker;
  }
  ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace
}  // namespace tolvo
