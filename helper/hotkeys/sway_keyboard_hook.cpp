#include "helper/hotkeys/sway_keyboard_hook.h"

#include "helper/frame/output.h"
#include "helper/hotkeys/key_naming.h"
#include "helper/hotkeys/key_tap.h"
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
constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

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

std::vector<std::string> swayBindCommands(int64_t code, bool bind) {
  const auto x = xKeycodeForVirtualCode(code);
  if (!x) return {};
  const std::string keycode = std::to_string(*x);
  std::vector<std::string> keys{keycode};
  // While a modifier key is down sway sees its own modifier held.
  if (const auto* m = modifierName(code)) keys.push_back(std::string(m->sway) + "+" + keycode);
  std::vector<std::string> commands;
  const std::string verb = bind ? "bindcode" : "unbindcode";
  for (const auto& key : keys) {
    std::string press = verb + " --no-repeat " + key;
    std::string release = verb + " --release " + key;
    if (bind) {
      press += " " + std::string(kNopPrefix) + "down " + std::to_string(code);
      release += " " + std::string(kNopPrefix) + "up " + std::to_string(code);
    }
    commands.push_back(press);
    commands.push_back(release);
  }
  return commands;
}

std::optional<KeyEvent> swayBindingEvent(const nlohmann::json& payload,
                                         std::map<int64_t, bool>& held) {
  if (!payload.is_object()) return std::nullopt;
  const auto binding = payload.find("binding");
  if (binding == payload.end() || !binding->is_object()) return std::nullopt;
  const auto command = binding->find("command");
  if (command == binding->end() || !command->is_string()) return std::nullopt;
  std::string_view text = command->get_ref<const std::string&>();
  if (text.substr(0, kNopPrefix.size()) != kNopPrefix) return std::nullopt;
  text.remove_prefix(kNopPrefix.size());
  bool down;
  if (text.substr(0, 5) == "down ") {
    down = true;
    text.remove_prefix(5);
  } else if (text.substr(0, 3) == "up ") {
    down = false;
    text.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  int64_t code = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  uint64_t flags = 0;
  if (const auto mask = binding->find("event_state_mask"); mask != binding->end() && mask->is_array()) {
    for (const auto& name : *mask) {
      if (name.is_string()) flags |= flagOfSwayModifier(name.get_ref<const std::string&>());
    }
  }
  const bool modifier = modifierCodes().count(code) != 0;
  if (modifier) {
    held[code] = down;
    // The key's own modifier follows the bound keys held: sway may still
    // count a released key's modifier.
    if (const auto* own = modifierName(code)) {
      flags &= ~own->flag;
      for (const auto& [other, isDown] : held) {
        const auto* m = modifierName(other);
        if (isDown && m && m->flag == own->flag) flags |= own->flag;
      }
    }
  }
  for (const auto& [other, isDown] : held) {
    const auto bit = deviceBits().find(other);
    if (isDown && bit != deviceBits().end()) flags |= bit->second;
  }
  KeyEvent event;
  event.type = modifier ? kEventFlagsChanged : (down ? kEventKeyDown : kEventKeyUp);
  event.keyCode = code;
  event.flags = flags;
  return event;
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
  const auto reply = events_->request(swayipc::kSubscribe, R"(["binding"])", kReplyTimeout);
  if (!reply || !reply->is_object() || !reply->value("success", false)) {
    events_.reset();
    return false;
  }
  return true;
}

bool SwayKeyboardHook::start(Callback callback) {
  callback_ = std::move(callback);
  {
    std::lock_guard<std::mutex> guard(commandsLock_);
    commands_ = SwayIpc::connect();
    if (!commands_) return false;
  }
  if (!subscribe()) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wakeFd = wake_[1];
  for (const int signal : kCleanupSignals) std::signal(signal, onCleanupSignal);
  return true;
}

void SwayKeyboardHook::bind(const std::set<int64_t>& codes, bool on) {
  for (const int64_t code : codes) {
    bool ok = commands_ != nullptr;
    for (const auto& command : swayBindCommands(code, on)) {
      if (!ok) break;
      ok = commandSucceeded(commands_->request(swayipc::kRunCommand, command, kReplyTimeout));
    }
    if (!ok && on) KeyTap::writeNotice("could not bind key " + std::to_string(code) + " in sway");
  }
}

void SwayKeyboardHook::setSwallowedCodes(const std::set<int64_t>& codes) {
  std::lock_guard<std::mutex> guard(commandsLock_);
  std::set<int64_t> gone, added;
  for (const int64_t code : bound_) {
    if (!codes.count(code)) gone.insert(code);
  }
  for (const int64_t code : codes) {
    if (!bound_.count(code)) added.insert(code);
  }
  bind(gone, false);
  bind(added, true);
  bound_ = codes;
}

bool SwayKeyboardHook::isEnabled() { return events_ && !events_->failed(); }

void SwayKeyboardHook::enable() {
  if (isEnabled() || !subscribe()) return;
  // A new sway (or one that reloaded) knows none of our bindings.
  std::lock_guard<std::mutex> guard(commandsLock_);
  if (!commands_ || commands_->failed()) commands_ = SwayIpc::connect();
  bind(bound_, true);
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
    if (!message || message->type != swayipc::kBindingEvent) continue;
    if (const auto event = swayBindingEvent(message->payload, held_)) callback_(*event);
  }
}

void SwayKeyboardHook::lost() {
  KeyTap::writeNotice("lost the connection to sway");
  drainEmitQueue();
  std::fflush(nullptr);
  std::_Exit(1);
}

void SwayKeyboardHook::shutdown() {
  std::lock_guard<std::mutex> guard(commandsLock_);
  bind(bound_, false);
  bound_.clear();
}

}  // namespace tolvo::helper
