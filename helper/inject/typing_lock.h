#pragma once
// The typing lock of a desktop session: an exclusive flock on a file named
// after the session's display, so that two typing commands on one session
// never interleave their keys (nor, on X11, bind the same keycodes at
// once). The lock goes with the file descriptor: a process that dies
// releases it.
//
// One thread at a time.

#include <chrono>
#include <string>

namespace tolvo::helper {

// How long a typing command waits for another to finish.
inline constexpr std::chrono::milliseconds kTypingLockPatience{10000};

class TypingLock {
 public:
  TypingLock() = default;
  ~TypingLock() { release(); }
  TypingLock(const TypingLock&) = delete;
  TypingLock& operator=(const TypingLock&) = delete;

  // True once held, false when another process held it for all of
  // `patience`. `display` names the session (an X display such as ":1.0",
  // or a Wayland socket name). Without a place for the file, typing goes
  // on unlocked (true).
  bool acquire(const std::string& display, std::chrono::milliseconds patience);
  void release();

  // $XDG_RUNTIME_DIR/tolvo-typing-<display>.lock, an X display without its
  // screen number and with every character but letters, digits, '-' and
  // '_' as '_'; in /tmp (shared by every user) the name holds the uid.
  static std::string pathFor(std::string display);

 private:
  int fd_ = -1;
};

}  // namespace tolvo::helper
