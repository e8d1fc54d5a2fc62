#include "helper/hotkeys/sway_keyboard_hook.h"

#include "helper/frame/output.h"
#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/key_tap.h"
#include "helper/hotkeys/sway_binding_marks.h"
#include "helper/hotkeys/x11_keycodes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvo::helper {

namespace {

constexpr std::string_view kNopPrefix = "nop tolvo-key ";
constexpr std::chrono::milliseconds kReplyTimeout{5000};
constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
// The modifiers whose every combination gets a binding: sway runs a
// binding only when the modifiers held match it exactly (locked ones, Caps
// Lock and Num Lock, it leaves out).
constexpr const char* kBindingModifiers[] = {"Shift", "Ctrl", "Mod1", "Mod4"};
constexpr std::string_view kReloadNotice =
    "sway reloaded its configuration; the swallowed keys are bound again";

// The sway modifier name and the generic flag of each modifier key.
struct ModifierName {
  int64_t code;
  const char* sway;
  uint64_t flag;
};
constexpr ModifierName kModifierNames[] = {
    {56, "Shift", kFlagMaskShift},     {60, "Shift", kFlagMaskShift},
    {59, "Ctrl", kFlagMaskControl},    {62, "Ctrl", kFlagMaskControl},
    {58, "Mod1", kFlagMaskAlternate},  {61, "Mod1", kFlagMaskAlternate},
    {55, "Mod4", kFlagMaskCommand},    {54, "Mod4", kFlagMaskCommand},
};

const ModifierName* modifierName(int64_t code) {
  for (const auto& m : kModifierNames) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

uint64_t flagOfSwayModifier(std::string_view name) {
  if (name == "Shift") return kFlagMaskShift;
  if (name == "Control" || name == "Ctrl") return kFlagMaskControl;
  if (name == "Mod1" || name == "Alt") return kFlagMaskAlternate;
  if (name == "Mod4" || name == "Super") return kFlagMaskCommand;
  if (name == "Lock" || name == "Caps") return kFlagMaskAlphaShift;
  return 0;
}

// The write end of the hook's wake pipe, for the signal handler.
volatile sig_atomic_t wakeFd = -1;

void onCleanupSignal(int signal) {
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (wakeFd >= 0) (void)!::write(wakeFd, &byte, 1);
}

bool commandSucceeded(const std::optional<nlohmann::json>& reply) {
  if (!reply || !reply->is_array() || reply->empty()) return false;
  for (const auto& result : *reply) {
    if (!result.is_object() || !result.value("success", false)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> swayBindCommands(int64_t code, bool bind, const std::string& mode) {
  const auto x = xKeycodeForVirtualCode(code);
  if (!x) return {};
  // A name with a quote or a backslash cannot be quoted for sway's parser.
  if (mode.empty() || mode.find_first_of("\"\\") != std::string::npos) return {};
  const std::string keycode = std::to_string(*x);
  const std::string prefix = "mode \"" + mode + "\" " + (bind ? "bindcode" : "unbindcode");
  constexpr size_t kCount = std::size(kBindingModifiers);
  std::vector<std::string> commands;
  for (unsigned combination = 0; combination < (1u << kCount); ++combination) {
    std::string key;
    for (size_t i = 0; i < kCount; ++i) {
      if (combination & (1u << i)) key += std::string(kBindingModifiers[i]) + "+";
    }
    key += keycode;
    std::string press = prefix + " --no-repeat " + key;
    std::string release = prefix + " --release " + key;
    if (bind) {
      press += " " + std::string(kNopPrefix) + "down " + std::to_string(code);
      release += " " + std::string(kNopPrefix) + "up " + std::to_string(code);
    }
    commands.push_back(std::move(press));
    commands.push_back(std::move(release));
  }
  return commands;
}

std::vector<KeyEvent> swayBindingEvents(const nlohmann::json& payload,
                                        std::map<int64_t, bool>& held) {
  if (!payload.is_object()) return {};
  const auto binding = payload.find("binding");
  if (binding == payload.end() || !binding->is_object()) return {};
  const auto command = binding->find("command");
  if (command == binding->end() || !command->is_string()) return {};
  std::string_view text = command->get_ref<const std::string&>();
  if (text.substr(0, kNopPrefix.size()) != kNopPrefix) return {};
  text.remove_prefix(kNopPrefix.size());
  bool down;
  if (text.substr(0, 5) == "down ") {
    down = true;
    text.remove_prefix(5);
  } else if (text.substr(0, 3) == "up ") {
    down = false;
    text.remove_prefix(3);
  } else {
    return {};
  }
  int64_t code = 0;
  if (text.empty() || text.size() > 5) return {};
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
    code = code * 10 + (c - '0');
  }
  uint64_t mask = 0;
  if (const auto names = binding->find("event_state_mask");
      names != binding->end() && names->is_array()) {
    for (const auto& name : *names) {
      if (name.is_string()) mask |= flagOfSwayModifier(name.get_ref<const std::string&>());
    }
  }
  const bool modifier = modifierCodes().count(code) != 0;
  // The flags after the key's event: sway's mask, with the key's own
  // modifier following the bound keys held (sway may still count a
  // released key's modifier), and the device bits of the bound modifier
  // keys held.
  auto flagsNow = [&] {
    uint64_t flags = mask;
    if (const auto* own = modifier ? modifierName(code) : nullptr) {
      flags &= ~own->flag;
      for (const auto& [other, isDown] : held) {
        const auto* m = modifierName(other);
        if (isDown && m && m->flag == own->flag) flags |= own->flag;
      }
    }
    for (const auto& [other, isDown] : held) {
      const auto bit = deviceBits().find(other);
      if (isDown && bit != deviceBits().end()) flags |= bit->second;
    }
    return flags;
  };
  auto eventOf = [&](bool isDown) {
    KeyEvent event;
    event.type = modifier ? kEventFlagsChanged : (isDown ? kEventKeyDown : kEventKeyUp);
    event.keyCode = code;
    return event;
  };
  std::vector<KeyEvent> events;
  const auto was = held.find(code);
  if (down && was != held.end() && was->second) {
    // A press of a key held: its release went unseen.
    held[code] = false;
    events.push_back(eventOf(false));
    events.back().flags = flagsNow();
  }
  held[code] = down;
  events.push_back(eventOf(down));
  events.back().flags = flagsNow();
  return events;
}

SwayKeyboardHook::SwayKeyboardHook() = default;

SwayKeyboardHook::~SwayKeyboardHook() {
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool SwayKeyboardHook::subscribe() {
  events_ = SwayIpc::connect();
  if (!events_) return false;
  const auto reply = events_->request(swayipc::kSubscribe,
                                      R"(["binding","mode","workspace","shutdown"])", kReplyTimeout);
  if (!reply || !reply->is_object() || !reply->value("success", false)) {
    events_.reset();
    return false;
  }
  return true;
}

std::vector<std::string> SwayKeyboardHook::bindingModes() {
  std::vector<std::string> modes{"default"};
  if (!commands_) return modes;
  const auto reply = commands_->request(swayipc::kGetBindingModes, "", kReplyTimeout);
  if (!reply || !reply->is_array()) return modes;
  for (const auto& name : *reply) {
    if (name.is_string() && name != "default") modes.push_back(name.get<std::string>());
  }
  return modes;
}

bool SwayKeyboardHook::start(Callback callback) {
  callback_ = std::move(callback);
  {
    std::lock_guard<std::mutex> guard(commandsLock_);
    commands_ = SwayIpc::connect();
    if (!commands_) return false;
    if (const char* sock = std::getenv("SWAYSOCK")) socket_ = sock;
  }
  if (!subscribe()) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wakeFd = wake_[1];
  for (const int signal : kCleanupSignals) std::signal(signal, onCleanupSignal);
  // Bindings that a stream killed before left behind go now.
  std::lock_guard<std::mutex> guard(commandsLock_);
  for (const auto& mode : bindingModes()) modes_.insert(mode);
  apply({}, false);
  return true;
}

std::set<int64_t> SwayKeyboardHook::bind(const std::set<int64_t>& codes, bool on,
                                         const std::vector<std::string>& modes) {
  std::set<int64_t> refused;
  for (const int64_t code : codes) {
    bool any = false, ok = commands_ != nullptr;
    for (const auto& mode : modes) {
      const auto commands = swayBindCommands(code, on, mode);
      if (commands.empty() || !commands_) continue;
      any = true;
      std::string batch;
      for (const auto& command : commands) batch += (batch.empty() ? "" : "; ") + command;
      const auto reply = commands_->request(swayipc::kRunCommand, batch, kReplyTimeout);
      // Unbinding a key that a mode does not hold fails; that is no fault.
      if (on && !commandSucceeded(reply)) ok = false;
    }
    if (on && (!any || !ok)) {
      refused.insert(code);
      KeyTap::writeNotice("could not bind key " + std::to_string(code) + " in sway");
    }
  }
  return refused;
}

void SwayKeyboardHook::apply(const std::set<int64_t>& wanted, bool again) {
  const std::vector<std::string> modes(modes_.begin(), modes_.end());
  SwayMarksFile file;
  std::set<int64_t> added;
  for (const int64_t code : wanted) {
    if (again || !bound_.count(code)) added.insert(code);
  }
  refused_ = bind(added, true, modes);
  std::set<int64_t> now;
  for (const int64_t code : wanted) {
    if (!refused_.count(code)) now.insert(code);
  }
  const auto update = updateSwayMarks(
      file.marks(), socket_, currentMarkOwner(), now, again, markOwnerAlive,
      [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
  // Without a marks file nothing is shared: what this stream let go is
  // unbound.
  std::set<int64_t> unbind = update.unbind;
  if (!file.open()) {
    for (const int64_t code : bound_) {
      if (!now.count(code)) unbind.insert(code);
    }
  }
  bind(unbind, false, modes);
  file.write(update.marks);
  wanted_ = wanted;
  bound_ = now;
}

std::set<int64_t> SwayKeyboardHook::refusedCodes() {
  std::lock_guard<std::mutex> guard(commandsLock_);
  return refused_;
}

void SwayKeyboardHook::setSwallowedCodes(const std::set<int64_t>& codes) {
  std::lock_guard<std::mutex> guard(commandsLock_);
  apply(codes, false);
}

void SwayKeyboardHook::onModeEntered(const std::string& mode) {
  std::lock_guard<std::mutex> guard(commandsLock_);
  if (modes_.count(mode)) return;
  // A mode made since the bindings went in (at run time, by another client).
  modes_.insert(mode);
  bind(bound_, true, {mode});
}

void SwayKeyboardHook::onReload() {
  std::lock_guard<std::mutex> guard(commandsLock_);
  modes_.clear();
  for (const auto& mode : bindingModes()) modes_.insert(mode);
  apply(wanted_, true);
  if (!wanted_.empty()) KeyTap::writeNotice(kReloadNotice);
}

bool SwayKeyboardHook::isEnabled() { return events_ && !events_->failed(); }

void SwayKeyboardHook::enable() {
  if (isEnabled() || !subscribe()) return;
  // A new sway (or one that reloaded) knows none of our bindings.
  std::lock_guard<std::mutex> guard(commandsLock_);
  if (!commands_ || commands_->failed()) commands_ = SwayIpc::connect();
  modes_.clear();
  for (const auto& mode : bindingModes()) modes_.insert(mode);
  apply(wanted_, true);
}

void SwayKeyboardHook::run(std::chrono::milliseconds interval, std::function<void()> timer) {
  auto nextTimer = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTimer) {
      timer();
      nextTimer = now + interval;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTimer - now);
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {isEnabled() ? events_->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count()) + 1) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      unsigned char signal = 0;
      if (::read(wake_[0], &signal, 1) == 1) {
        shutdown();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
      }
    }
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const auto message = events_->next(kReplyTimeout);
    if (!isEnabled()) {
      enable();
      if (!isEnabled()) lost();
    }
    if (!message || !message->payload.is_object()) continue;
    const auto& payload = message->payload;
    if (message->type == swayipc::kBindingEvent) {
      for (const auto& event : swayBindingEvents(payload, held_)) callback_(event);
    } else if (message->type == swayipc::kModeEvent) {
      const auto change = payload.find("change");
      if (change != payload.end() && change->is_string()) onModeEntered(change->get<std::string>());
    } else if (message->type == swayipc::kWorkspaceEvent) {
      if (payload.value("change", "") == "reload") onReload();
    }
  }
}

void SwayKeyboardHook::lost() {
  KeyTap::writeNotice("lost the connection to sway");
  {
    // sway took the bindings with it: the marks go, with nothing to unbind.
    SwayMarksFile file;
    const auto update = updateSwayMarks(
        file.marks(), socket_, currentMarkOwner(), {}, true, markOwnerAlive,
        [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
    file.write(update.marks);
  }
  drainEmitQueue();
  std::fflush(nullptr);
  std::_Exit(1);
}

void SwayKeyboardHook::shutdown() {
  std::lock_guard<std::mutex> guard(commandsLock_);
  apply({}, false);
}

}  // namespace tolvo::helper
