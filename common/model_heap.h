#pragma once
// The C library's heap set for loading a speech model. A load makes
// millions of small allocations (about 80 MB for the en-us model) and a
// quarter of its time went to page faults, one per 4 kB page it touched.
// With the heap grown in steps of 64 MB, each step offered to the kernel
// for transparent huge pages (2 MB pages, where the system enables them on
// request), a load takes about a fifth less time (bench/startup). The C
// library reads these settings (GLIBC_TUNABLES) only when a program starts,
// so the program starts itself once more with them.

namespace tolvo {

// Starts the program again, in the same process (the same pid, arguments
// and open files), with the heap settings for a model load added before
// any GLIBC_TUNABLES of the caller's own (which win where both set the
// same thing). In the program started so, puts the environment back as
// the caller had it, for the programs it starts in turn, and returns; it
// also returns when the program cannot start itself again (no
// /proc/self/exe), and the load then runs with the default heap. Call
// first in main, before any thread exists.
void useModelHeap(char** argv);

}  // namespace tolvo
