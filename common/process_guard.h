#pragma once
// Keeping a library's crash or exit() from ending a program without the
// line its caller waits for. pocketsphinx exits the process (sphinxbase's
// E_FATAL) or crashes (an mdef cut short) on some damaged model files;
// checking every model file before the library reads it would mean
// parsing them all again, so the work that loads them runs where such an
// end can be seen from outside.
//
// Two shapes, for two kinds of program:
// - superviseProcess(): tolvo-stt keeps its decoder for the whole process
//   (serve mode, live streams), so the whole process runs as a child of a
//   small supervisor that ends the way the child ended, or writes the
//   child's armed line when the child was ended by something it did not
//   choose.
// - startChild(): the helper's recognition is one job whose answers are a
//   few bytes, so only that job (model load included) runs in a child,
//   which hands its answers back through a pipe.
// Both cost one fork of a process that has not loaded a model yet (well
// under a millisecond; bench/startup).

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tolvo {

// Forks; returns only in the child, which goes on with the program. The
// parent passes SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and SIGUSR2 on to
// the child, waits for it and then ends as it did: the same exit status, or
// the same signal. Exceptions: when the child ended while a line was armed
// (armLastWords) and neither the program (_exit) nor a passed-on signal
// ended it (a crash, or exit() from inside a library), the parent writes
// that line to standard output and exits with the armed status. The child
// is killed when the parent dies. Call first in main, before any thread
// exists. When the fork fails the program runs unsupervised.
void superviseProcess();

// Ends the program with `status`, on purpose: in a supervised child, the
// supervisor is told the status and ends with it at once, without waiting
// for the child's own end (giving back a loaded model's memory takes the
// kernel 10-20 ms). The child's standard output and error are let go first
// (onto /dev/null), so that whoever reads them sees their end by then too;
// everything the program writes must be out before the call. Without a
// supervisor, the same as _exit(status).
[[noreturn]] void endProgram(int status);

// Arms `line` (written as given; include its line feed) with `status` for
// the supervisor; a later call replaces it. No effect without a
// supervisor. Any thread.
void armLastWords(int status, std::string_view line);
// Takes the armed line back. Any thread.
void disarmLastWords();

// Arms a line for its lifetime.
class LastWords {
 public:
  LastWords(int status, std::string_view line) { armLastWords(status, line); }
  ~LastWords() { disarmLastWords(); }
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;
};

// A forked child that runs a piece of work with a pipe each way.
struct ChildProcess {
  pid_t pid = -1;
  int input = -1;   // write end: the child reads it as `in`
  int output = -1;  // read end: what the child writes to `out`
  std::string error;  // why no child could be started (pid is then -1)
};

// Forks a child that runs work(in, out) and then exits with status 0. The
// child is killed when the calling thread ends. The work runs in a copy of
// a process that may have other threads: it may use malloc and stdio, not
// locks that those threads hold.
ChildProcess startChild(const std::function<void(int in, int out)>& work);

// Reads up to `size` bytes from the child (blocking until some arrive);
// the bytes, empty at its end.
std::string readFromChild(const ChildProcess& child, size_t size);

// Closes both pipes and waits for the child: "" when it exited with status
// 0, else how it ended, for people ("it was ended by signal 11
// (Segmentation fault)", "it exited with status 1").
std::string reapChild(ChildProcess& child);

// Closes both pipes and lets the child go without waiting for its end
// (for a child whose answer is complete): it is reaped on a thread of its
// own, so that the caller does not wait while the kernel gives back the
// child's memory.
void releaseChild(ChildProcess& child);

}  // namespace tolvo
