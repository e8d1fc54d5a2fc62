// The heap settings for a model load: a load can run on a thread of its
// own, and is over when the call returns.

#include "common/model_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tolvo {
namespace {

TEST(ModelHeap, WorkOnAThreadOfItsOwnIsDoneWhenTheCallReturns) {
  std::thread::id ranOn;
  void* allocated = nullptr;
  onThreadOfItsOwn([&] {
    ranOn = std::this_thread::get_id();
    allocated = std::malloc(4096);
  });
  EXPECT_NE(ranOn, std::thread::id());
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(ranOn, std::this_thread::get_id());
#endif
  EXPECT_NE(allocated, nullptr);
  std::free(allocated);
}

}  // namespace
}  // namespace tolvo
