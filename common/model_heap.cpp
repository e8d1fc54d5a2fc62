#include "common/model_heap.h"

#include <malloc.h>

#include <system_error>
#include <thread>

// A sanitizer brings an allocator of its own: not the C library's heap.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TOLVO_SANITIZED_HEAP 1
#endif

namespace tolvo {

namespace {

constexpr int kTopPadBytes = 64 << 20;

}  // namespace

void useModelHeap() { ::mallopt(M_TOP_PAD, kTopPadBytes); }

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
