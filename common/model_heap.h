#pragma once
// The C library's heap set for loading a speech model. A load makes
// millions of small allocations (about 85 MB for the en-us model, on two
// threads) and a quarter of its time went to page faults, one per 4 kB
// page it touched. With the heap grown 64 MB at a time, and the heap of
// each loading thread offered to the kernel for transparent huge pages
// (2 MB pages, where the system enables them on request), a load takes
// about a fifth less time (bench/startup).

#include <functional>

namespace tolvo {

// Sets the heap to grow 64 MB at a time (the C library's top pad), for the
// rest of the process. Call first in main, before any thread exists.
void useModelHeap();

// Offers the memory that the calling thread's allocations come from (its
// arena's heap, as far as it reaches now) to the kernel for transparent
// huge pages. Call on a thread that is about to load a model, before it
// allocates much; does nothing where the system cannot be asked.
void adviseHugePages();

// Runs `work` on a thread of its own, whose allocations come from an arena
// of its own that adviseHugePages can offer whole (the main thread's heap
// can be offered only as far as it has grown so far), and waits for it.
// Runs it on the calling thread where there is no advice to give (a
// sanitizer's allocator) or no thread to be had.
void onThreadOfItsOwn(const std::function<void()>& work);

}  // namespace tolvo
