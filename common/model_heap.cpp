#include "common/model_heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

// A sanitizer brings an allocator of its own: not the C library's heap.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TOLVO_SANITIZED_HEAP 1
#endif

namespace tolvo {

namespace {

constexpr int kTopPadBytes = 64 << 20;

#ifndef TOLVO_SANITIZED_HEAP
// The mapping that holds `address`: its start and end, or {0, 0}.
struct Mapping {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

Mapping mappingOf(uintptr_t address) {
  Mapping found;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return found;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long low = 0, high = 0;
    if (std::sscanf(line, "%llx-%llx", &low, &high) != 2) continue;
    if (address >= low && address < high) {
      found = Mapping{static_cast<uintptr_t>(low), static_cast<uintptr_t>(high)};
      break;
    }
  }
  std::fclose(maps);
  return found;
}
#endif

}  // namespace

void useModelHeap() { ::mallopt(M_TOP_PAD, kTopPadBytes); }

void adviseHugePages() {
#ifndef TOLVO_SANITIZED_HEAP
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  const Mapping heap = mappingOf(reinterpret_cast<uintptr_t>(probe));
  std::free(probe);
  // A thread's arena is one mapping, all of it usable with the top pad
  // above; the main heap's mapping ends where it has grown to.
  if (heap.high > heap.low)
    ::madvise(reinterpret_cast<void*>(heap.low), heap.high - heap.low, MADV_HUGEPAGE);
#endif
}

void onThreadOfItsOwn(const std::function<void()>& work) {
#ifndef TOLVO_SANITIZED_HEAP
  try {
    std::thread(work).join();
    return;
  } catch (const std::system_error&) {
    // No thread to be had: on this one.
  }
#endif
  work();
}

}  // namespace tolvo
