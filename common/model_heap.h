#pragma once
// The C library's heap set for loading a speech model. A load makes
// millions of small allocations (about 85 MB for the en-us model, on two
// threads); with the heap grown 64 MB at a time instead of the default
// 128 kB, the heap grows in a few steps rather than thousands (a file run
// after a pause: 236 against 268 ms, bench/startup).
//
// The heap is not offered for transparent huge pages: a huge page is
// zeroed whole when it is first touched, and on a machine that has been
// idle for a few seconds (the usual case, as each dictation starts a load)
// that made a load about 170 ms slower, while it gained about 50 ms only
// when loads followed each other at once (bench/startup, "after a
// pause").

#include <functional>

namespace tolvo {

// Sets the heap to grow 64 MB at a time (the C library's top pad), for the
// rest of the process. Call first in main, before any thread exists.
void useModelHeap();

// Runs `work` on a thread of its own, whose allocations come from an arena
// of its own, and waits for it. In a forked child (the helper's model
// process) the main thread's heap is still shared with the parent, page by
// page until written: a load there pays a copy of each such page it writes
// into (helper runs after a pause: 259 against 233 ms on a thread of its
// own in one run, 275 against 267 in another). Runs it on the calling
// thread where there is no thread to be had, and under a sanitizer, whose
// allocator is its own and which refuses new threads in a child forked
// from threads.
void onThreadOfItsOwn(const std::function<void()>& work);

}  // namespace tolvo
