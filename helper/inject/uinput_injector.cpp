#include "helper/inject/uinput_injector.h"

#include "helper/hotkeys/x11_keycodes.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace tolvo::helper {

namespace {

constexpr unsigned kXkbOffset = 8;
constexpr std::chrono::milliseconds kHighestSettle{10000};

// The process ends with std::exit after the answer, which runs no
// destructor of main's objects: the injector that made a device removes it
// from an exit handler instead.
UinputInjector* openInjector = nullptr;

void closeAtExit() {
  if (openInjector) openInjector->close();
}

std::optional<uint32_t> evdevCodeOf(int64_t virtualCode) {
  const auto x = xKeycodeForVirtualCode(virtualCode);
  if (!x || *x < kXkbOffset) return std::nullopt;
  return *x - kXkbOffset;
}

constexpr std::chrono::milliseconds kSettlePoll{10};
constexpr std::chrono::milliseconds kAsleepPoll{1};

// TOLVO_UINPUT_SETTLE_MS, absent when unset or not a count of milliseconds.
std::optional<std::chrono::milliseconds> settleOverride(const Getenv& getenv) {
  const char* v = getenv("TOLVO_UINPUT_SETTLE_MS");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  if (*end != '\0' || ms < 0) return std::nullopt;
  return std::min(std::chrono::milliseconds(ms), kHighestSettle);
}

// Waits until `done` holds or `deadline` passes; whether it held.
template <typename Done>
bool waitUntil(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
               Done done) {
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace

UinputInjector::UinputInjector(Getenv getenv) : getenv_(std::move(getenv)) {}

UinputInjector::~UinputInjector() {
  close();
  if (openInjector == this) openInjector = nullptr;
}

bool UinputInjector::openSource() {
  if (device_) return true;
  if (!layout_) layout_ = DeviceLayout::create(
      sessionLayoutNames(getenv_, kSystemKeyboardFile, desktopLayoutSource(getenv_)));
  if (!layout_) return false;
  auto made = UinputKeyboard::create(kTypingKeyboardName);
  auto* device = std::get_if<std::unique_ptr<UinputKeyboard>>(&made);
  if (!device) return false;
  device_ = std::move(*device);
  created_ = std::chrono::steady_clock::now();
  if (!openInjector) {
    openInjector = this;
    std::atexit(closeAtExit);
  }
  return true;
}

void UinputInjector::settle() {
  if (settled_) return;
  settled_ = true;
  const auto override = settleOverride(getenv_);
  const auto fixed = created_ + override.value_or(kSettle);
  const auto bound = created_ + std::min(override.value_or(kSettleBound), kSettleBound);
  const std::string node = device_->devnode();
  if (udevRunning()) waitUntil(bound, kSettlePoll, [&] { return udevHasHandled(node); });
  const std::vector<pid_t> candidates = inputReaders();
  if (candidates.empty()) {
    // Nothing shows when the compositor has the device: the fixed wait,
    // and a margin after udev.
    std::this_thread::sleep_until(
        std::max(fixed, std::min(bound, std::chrono::steady_clock::now() + kSettleMargin)));
    return;
  }
  const bool held = waitUntil(bound, kSettlePoll, [&] {
    return !holdersOf(candidates, node).empty();
  });
  if (!held) return;
  std::this_thread::sleep_for(kSettleMargin);
  // The first holder may be the seat's daemon, which opens the device for
  // the compositor and passes it on; the compositor then sets the keyboard
  // up (a libinput device drops what was sent before that, then the
  // keymap). Only once every reader is idle again does it have the
  // keyboard.
  readers_ = candidates;
  drain(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     bound - std::chrono::steady_clock::now()),
                 kDrainBound));
  readers_ = holdersOf(candidates, node);
}

void UinputInjector::drain(std::chrono::milliseconds bound) {
  unread_ = 0;
  if (readers_.empty()) {
    std::this_thread::sleep_for(kBurstPause);
    return;
  }
  // Twice in a row, so that a reader caught between two waits of its own
  // does not count as done.
  int asleep = 0;
  waitUntil(std::chrono::steady_clock::now() + bound, kAsleepPoll, [&] {
    asleep = allIdle(readers_) ? asleep + 1 : 0;
    return asleep >= 2;
  });
}

bool UinputInjector::sendKey(uint32_t code, bool pressed) {
  settle();
  // A key event and its report.
  unread_ += 2;
  if (!device_->key(code, pressed)) return false;
  if (pressed) {
    held_.insert(code);
  } else {
    held_.erase(code);
  }
  posted_ = true;
  return true;
}

void UinputInjector::beginText(std::u16string_view /*text*/) {
  inText_ = true;
  fault_ = TextFault::none;
  sentUnits_ = 0;
  afterCarriageReturn_ = false;
}

TextOutcome UinputInjector::endText() {
  inText_ = false;
  if (fault_ == TextFault::none) return {};
  return TextOutcome{fault_, sentUnits_};
}

bool UinputInjector::post(const KeyPost& event) {
  if (!device_) return false;
  return event.text.empty() ? postKey(event) : postText(event);
}

bool UinputInjector::stroke(const KeyStroke& s) {
  settle();
  // The whole stroke goes into one burst.
  const size_t events = 4 + 4 * s.modifiers.size();
  if (unread_ + events > kBurstEvents) drain(kDrainBound);
  // Modifiers this injector already holds (a key command's Shift) stay.
  std::vector<uint32_t> pressed;
  for (const uint32_t m : s.modifiers) {
    if (held_.count(m)) continue;
    if (!sendKey(m, true)) return false;
    pressed.push_back(m);
  }
  const bool ok = sendKey(s.key, true) && sendKey(s.key, false);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) sendKey(*it, false);
  return ok;
}

bool UinputInjector::postText(const KeyPost& event) {
  if (!event.keyDown) return true;
  if (fault_ != TextFault::none) return false;
  const int32_t length = static_cast<int32_t>(event.text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(event.text.data(), i, length, c);
    const bool lineFeedAfterReturn = c == '\n' && afterCarriageReturn_;
    afterCarriageReturn_ = c == '\r';
    const bool control = (c < 0x20 && c != '\n' && c != '\r' && c != '\t') ||
                         (c >= 0x7F && c < 0xA0);
    if (!lineFeedAfterReturn && !control) {
      const auto s = U_IS_SURROGATE(c) ? std::nullopt : layout_->strokeFor(static_cast<char32_t>(c));
      if (!s) {
        fault_ = TextFault::notOnLayout;
        return false;
      }
      if (!stroke(*s)) {
        fault_ = TextFault::notTaken;
        return false;
      }
    }
    if (inText_) sentUnits_ += static_cast<size_t>(i - start);
  }
  return true;
}

bool UinputInjector::postKey(const KeyPost& event) {
  const auto code = evdevCodeOf(event.keyCode);
  if (!code) return false;
  settle();
  if (unread_ + 2 > kBurstEvents) drain(kDrainBound);
  return sendKey(*code, event.keyDown);
}

void UinputInjector::close() {
  if (!device_) return;
  for (const uint32_t code : std::set<uint32_t>(held_)) device_->key(code, false);
  held_.clear();
  if (posted_) {
    if (!readers_.empty()) {
      // A reader that opened the device after the first key is waited for too.
      const auto more = holdersOf(inputReaders(), device_->devnode());
      for (const pid_t pid : more) {
        if (std::find(readers_.begin(), readers_.end(), pid) == readers_.end()) readers_.push_back(pid);
      }
      drain(kCloseDrainBound);
    }
    std::this_thread::sleep_for(kDeviceKeepAlive);
  }
  device_.reset();
}

std::optional<std::string> UinputLayoutTranslator::textFor(uint16_t keyCode) {
  if (!tried_) {
    tried_ = true;
    layout_ = DeviceLayout::create(
      sessionLayoutNames(getenv_, kSystemKeyboardFile, desktopLayoutSource(getenv_)));
  }
  if (!layout_) return std::nullopt;
  const auto code = evdevCodeOf(keyCode);
  if (!code) return std::nullopt;
  return layout_->textForKey(*code);
}

}  // namespace tolvo::helper
