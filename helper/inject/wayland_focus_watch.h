#pragma once
// Watches, through sway's IPC ($SWAYSOCK), what could make a text go
// astray while it is typed on a virtual keyboard: the keyboard focus
// leaving the window that had it when typing began (another window
// focused, the window closed, another workspace shown), and sway giving
// the virtual keyboards a keymap of its own (an `input ... xkb_layout`
// command or a `reload`), which replaces the keymap the text's keys need.
//
// sway hands each key on to the window focused at the moment it handles
// the key, and sends the events of a change to its IPC subscribers at that
// moment. check() asks sway for an answer after the subscription's events:
// when it is called after the compositor has handled every key sent so
// far (a round trip on the keyboard's own connection), every change made
// before those keys were handled has been seen.
//
// One thread at a time.

#include "helper/hotkeys/sway_ipc.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvo::helper {

// How long sway may take to answer before the watch counts as lost.
inline constexpr std::chrono::seconds kFocusWatchPatience{5};

class WaylandFocusWatch {
 public:
  enum class Change {
    none,
    focusLeft,      // another window (or none) has the focus, or it closed
    keymapReplaced, // sway set a keymap on the virtual keyboards
    lost,           // sway stopped answering
  };

  // Subscribes and reads the window focused now; nullptr when there is no
  // sway IPC (SWAYSOCK unset, or nothing answers there). `layoutName`
  // names the layout of the typing keyboard's keymap: sway reports that
  // name for the keyboard while the keymap is ours.
  static std::unique_ptr<WaylandFocusWatch> start(const std::string& layoutName);

  // The first change seen since start(), or none.
  Change check();

  // Whether the window is an X client of XWayland.
  bool xwayland() const { return xwayland_; }
  // The process of the window, 0 when sway does not know it.
  int64_t pid() const { return pid_; }

 private:
  WaylandFocusWatch(std::unique_ptr<SwayIpc> ipc, std::string layoutName)
      : ipc_(std::move(ipc)), layoutName_(std::move(layoutName)) {}
  // The id of the focused node of sway's tree, absent when none answers.
  std::optional<int64_t> focusedNode();
  // Whether some keyboard still has our keymap; absent when none answers.
  std::optional<bool> keymapInPlace();
  // Sends a request and takes the events that come before its answer.
  std::optional<nlohmann::json> ask(uint32_t type);
  void take(const SwayMessage& event);

  std::unique_ptr<SwayIpc> ipc_;
  std::string layoutName_;
  int64_t focused_ = -1;
  std::string focusedShell_;  // of the node focusedNode() found last
  int64_t focusedPid_ = 0;
  bool xwayland_ = false;
  int64_t pid_ = 0;
  bool recheck_ = false;        // the workspace focus moved: read the tree again
  bool recheckKeymap_ = false;  // a virtual keyboard got another keymap
  Change change_ = Change::none;
};

}  // namespace tolvo::helper
