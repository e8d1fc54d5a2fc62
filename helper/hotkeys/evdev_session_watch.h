#pragma once
// Whether the user's login session is the active one (logind's
// org.freedesktop.login1.Session "Active" property), for the key stream on
// the kernel's devices: the keyboards under /dev/input can be read by a
// user of the input group whatever session is in front, so while another
// session (a switched virtual terminal, another user's login) has the
// screen the stream must not read them.
//
// The session is the caller's: logind's GetSessionByPID of this process,
// else GetSession of XDG_SESSION_ID, else (a process outside any session,
// as a service of the user's service manager) the user's graphical
// session, the Display of logind's GetUser. The system bus is the one named by
// DBUS_SYSTEM_BUS_ADDRESS, else logind's usual socket. Changes come as
// PropertiesChanged signals (with the new value, or naming it invalidated,
// then it is read again), on a thread of the watch's own.

#include <functional>
#include <memory>

namespace tolvo::helper {

class LoginSessionWatch {
 public:
  // Called on the watch's thread with the new state, once per change.
  using Callback = std::function<void(bool active)>;

  // nullptr when there is no system bus, no logind on it, or this process
  // belongs to no session it knows: nothing then tells the session apart,
  // and the caller treats it as always active. `getenv` reads
  // DBUS_SYSTEM_BUS_ADDRESS and XDG_SESSION_ID.
  static std::unique_ptr<LoginSessionWatch> start(const std::function<const char*(const char*)>& getenv,
                                                  Callback onChange);
  // Stops the thread; no call of the callback runs after it returns.
  ~LoginSessionWatch();
  LoginSessionWatch(const LoginSessionWatch&) = delete;
  LoginSessionWatch& operator=(const LoginSessionWatch&) = delete;

  // The state when the watch started or last changed.
  bool active() const;

  struct State;

 private:
  explicit LoginSessionWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tolvo::helper
