// The heap settings for a model load: a thread that asks has the memory
// its allocations come from offered for huge pages (the kernel shows the
// advice as "hg" among the mapping's flags), its own arena and the main
// heap alike, and a load can run on a thread of its own. (That a loaded
// model is in huge pages is in the pocketsphinx process tests.)

#include "common/model_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tolvo {
namespace {

// The flags of the mapping that holds `address` (its "VmFlags:" line in
// /proc/self/smaps); empty when no mapping holds it.
std::string flagsOfMappingHolding(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long low = 0, high = 0;
    char dash = 0;
    if (std::istringstream(line) >> std::hex >> low >> dash >> high && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = at >= low && at < high;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool advisedForHugePages(const void* address) {
  return flagsOfMappingHolding(address).find(" hg") != std::string::npos;
}

TEST(ModelHeap, AThreadThatAsksHasItsHeapOfferedForHugePages) {
  useModelHeap();
  // A thread of its own allocates from an arena of its own.
  std::thread([] {
    void* before = std::malloc(64);
    ASSERT_NE(before, nullptr);
    ASSERT_FALSE(flagsOfMappingHolding(before).empty());
    EXPECT_FALSE(advisedForHugePages(before));
    adviseHugePages();
    void* after = std::malloc(1 << 20);
    EXPECT_TRUE(advisedForHugePages(before)) << flagsOfMappingHolding(before);
    EXPECT_TRUE(advisedForHugePages(after)) << flagsOfMappingHolding(after);
    std::free(after);
    std::free(before);
  }).join();
  // The main thread's allocations come from the main heap.
  void* small = std::malloc(64);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(advisedForHugePages(small)) << flagsOfMappingHolding(small);
  adviseHugePages();
  EXPECT_TRUE(advisedForHugePages(small)) << flagsOfMappingHolding(small);
  std::free(small);
}

// A load runs on a thread of its own and is over when the call returns:
// its allocations come from an arena that the advice covers.
TEST(ModelHeap, WorkOnAThreadOfItsOwnIsDoneWhenTheCallReturns) {
  std::thread::id ranOn;
  bool advised = false;
  void* allocated = nullptr;
  onThreadOfItsOwn([&] {
    ranOn = std::this_thread::get_id();
    adviseHugePages();
    allocated = std::malloc(4096);
    advised = advisedForHugePages(allocated);
  });
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(advised);
  std::free(allocated);
}

}  // namespace
}  // namespace tolvo
