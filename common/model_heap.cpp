#include "common/model_heap.h"

#include <malloc.h>

namespace tolvo {

namespace {

constexpr int kTopPadBytes = 64 << 20;

}  // namespace

void useModelHeap() { ::mallopt(M_TOP_PAD, kTopPadBytes); }

}  // namespace tolvo
