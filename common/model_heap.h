#pragma once
// The C library's heap set for loading a speech model. A load makes
// millions of small allocations (about 85 MB for the en-us model, on two
// threads); with the heap grown 64 MB at a time instead of the default
// 128 kB, the heap grows in a few steps rather than thousands.
//
// The heap is not offered for transparent huge pages: a huge page is
// zeroed whole when it is first touched, and on a machine that has been
// idle for a few seconds (the usual case, as each dictation starts a load)
// that made a load about 170 ms slower, while it gained about 50 ms only
// when loads followed each other at once (bench/startup, "after a
// pause").

namespace tolvo {

// Sets the heap to grow 64 MB at a time (the C library's top pad), for the
// rest of the process. Call first in main, before any thread exists.
void useModelHeap();

}  // namespace tolvo
