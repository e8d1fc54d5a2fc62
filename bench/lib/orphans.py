"""Counting the processes that a program leaves to end after it.

tolvo-stt's supervisor and the helper end as soon as their model process
has given its last answer, without waiting while the kernel takes back the
model's memory. That process is then nobody's child, and its CPU time and
peak memory would count nowhere. A bench that measures them makes itself
a subreaper with adopt(), so that such processes become its children, and
waits for them with reap() after each run: their usage then counts in
RUSAGE_CHILDREN, and reap() gives their peak memory.
"""

import ctypes
import os

PR_SET_CHILD_SUBREAPER = 36


def adopt():
    """Makes the calling process the one that orphaned descendants go to."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(err))


def reap():
    """Waits for every child still to end (call when no child of the caller's
    own is running); the largest peak memory among them, in kB (0 for none)."""
    peak = 0
    while True:
        try:
            _, _, usage = os.wait4(-1, 0)
        except ChildProcessError:
            return peak
        peak = max(peak, usage.ru_maxrss)


# The same, for a small Python child that runs one program (the benches
# measure peaks there, so that their own memory does not count): a prefix
# for its code, given the folder of this file.
def child_prelude(lib_folder):
    return "import sys; sys.path.insert(0, %r); import orphans; orphans.adopt(); " % lib_folder
