#include "helper/inject/uinput_injector.h"

#include "helper/hotkeys/x11_keycodes.h"

#include <unicode/utf16.h>

#include <cstdlib>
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

std::chrono::milliseconds settleTime(const Getenv& getenv) {
  const char* v = getenv("TOLVO_UINPUT_SETTLE_MS");
  if (!v || !*v) return kSettle;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  if (*end != '\0' || ms < 0) return kSettle;
  return std::min(std::chrono::milliseconds(ms), kHighestSettle);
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
  std::this_thread::sleep_until(created_ + settleTime(getenv_));
}

bool UinputInjector::sendKey(uint32_t code, bool pressed) {
  settle();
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
  // Modifiers this injector already holds (a key command's Shift) stay.
  std::vector<uint32_t> pressed;
  for (const uint32_t m : s.modifiers) {
    if (held_.count(m)) continue;
    if (!sendKey(m, true)) return false;
    pressed.push_back(m);
  }
  const bool ok = sendKey(s.key, true) && sendKey(s.key, false);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) sendKey(*it, false);
  std::this_thread::sleep_for(kStrokePause);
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
  return sendKey(*code, event.keyDown);
}

void UinputInjector::close() {
  if (!device_) return;
  for (const uint32_t code : std::set<uint32_t>(held_)) device_->key(code, false);
  held_.clear();
  if (posted_) std::this_thread::sleep_for(kDeviceKeepAlive);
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
