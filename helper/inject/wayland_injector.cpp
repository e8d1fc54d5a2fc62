#include "helper/inject/wayland_injector.h"

#include "helper/frame/output.h"

#include <unicode/utf16.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace tolvo::helper {

namespace {

// Code points of UTF-16 units; a lone surrogate becomes U+FFFD.
std::u32string codePointsOf(const std::u16string& units) {
  std::u32string out;
  const int32_t length = static_cast<int32_t>(units.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    out.push_back(U_IS_SURROGATE(c) ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// The process ends with std::exit after the answer, which runs no
// destructor of main's objects: the injector that opened a device closes
// it from an exit handler instead.
WaylandInjector* openInjector = nullptr;

void closeAtExit() {
  if (openInjector) openInjector->close();
}

}  // namespace

WaylandInjector::WaylandInjector() = default;

WaylandInjector::~WaylandInjector() {
  close();
  if (openInjector == this) openInjector = nullptr;
}

bool WaylandInjector::openSource() {
  if (device_) return true;
  if (!keymap_) keymap_ = VirtualKeymap::create();
  if (!keymap_) return false;
  auto opened = VirtualKeyboard::open();
  auto* device = std::get_if<std::unique_ptr<VirtualKeyboard>>(&opened);
  if (!device || !(*device)->uploadKeymap(keymap_->text())) return false;
  device_ = std::move(*device);
  if (!openInjector) {
    openInjector = this;
    std::atexit(closeAtExit);
  }
  return true;
}

bool WaylandInjector::sendModifiers(uint32_t mask) {
  if (mask == sentMask_) return true;
  if (!device_->modifiers(mask)) return false;
  sentMask_ = mask;
  return true;
}

uint32_t WaylandInjector::heldMask() const {
  uint32_t mask = 0;
  for (const int64_t code : heldModifiers_) mask |= keymap_->modifierMaskOfKey(code);
  return mask;
}

std::chrono::microseconds WaylandInjector::chunkPause() const {
  return watch_ && !watch_->xwayland() ? kWaylandChunkPause : KeyInjector::chunkPause();
}

void WaylandInjector::beginText(std::u16string_view text) {
  inText_ = true;
  textFailed_ = false;
  fault_ = TextFault::none;
  takenUnits_ = 0;
  text_ = codePointsOf(std::u16string(text));
  textPosition_ = 0;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (!lock_.acquire(display && *display ? display : "wayland-0", kTypingLockPatience)) {
    stopText(TextFault::keyboardBusy);
    return;
  }
  watch_ = WaylandFocusWatch::start(keymap_->layoutName());
  if (!watch_) dbg([] { return std::string("typing: no sway IPC, the focus is not watched"); });
  backlog_.reset();
  if (watch_ && watch_->pid() > 0) backlog_ = ClientBacklog::open(static_cast<pid_t>(watch_->pid()));
  if (backlog_ && !backlog_->unreadBytes()) backlog_.reset();
  if (!backlog_) dbg([] { return std::string("typing: the application's sockets are not read"); });
  confirmed_.clear();
  textKeys_ = 0;
  paceStart_ = std::chrono::steady_clock::now();
  pacedKeys_ = 0;
}

bool WaylandInjector::stopText(TextFault fault) {
  textFailed_ = true;
  fault_ = fault;
  return false;
}

TextOutcome WaylandInjector::endText() {
  inText_ = false;
  watch_.reset();
  if (!textFailed_) return {};
  return TextOutcome{fault_, fault_ == TextFault::keyboardBusy ? 0 : takenUnits_};
}

bool WaylandInjector::post(const KeyPost& event) {
  if (!event.text.empty() && event.keyDown && inText_) return postTextPiece(event);
  const bool sent = event.text.empty() ? postKey(event) : [&] {
    size_t keys = 0;
    return postText(event, keys);
  }();
  if (!sent) failIfLost();
  return sent;
}

void WaylandInjector::failIfLost() {
  if (device_ && !device_->sync()) {
    device_.reset();
    fail(kCompositorLost);
  }
}

bool WaylandInjector::postTextPiece(const KeyPost& event) {
  if (textFailed_) return false;
  const std::u32string piece = codePointsOf(event.text);
  if (!prepareKeys(piece)) return stopText(TextFault::notTaken);
  textPosition_ += piece.size();
  size_t keys = 0;
  if (!postText(event, keys)) return stopText(TextFault::notTaken);
  // The compositor has handed the keys on once it answers; the watch then
  // sees any change made before.
  if (!device_->sync()) return stopText(TextFault::notTaken);
  if (watch_) {
    const auto change = watch_->check();
    if (change != WaylandFocusWatch::Change::none) {
      // Later keys of sway's keymap would type other characters, and a
      // window that sees no more keys of this text needs none of ours.
      if (change == WaylandFocusWatch::Change::keymapReplaced) {
        device_->uploadKeymap(keymap_->text());
      }
      return stopText(TextFault::notTaken);
    }
  }
  takenUnits_ += event.text.size();
  textKeys_ += keys;
  confirmed_.emplace_back(textKeys_, takenUnits_);
  if (!awaitReader()) return stopText(TextFault::notTaken);
  pace(keys);
  return true;
}

bool WaylandInjector::awaitReader() {
  if (!backlog_) return true;
  auto deadline = std::chrono::steady_clock::now() + kBacklogPatience;
  std::optional<size_t> unread, before;
  while ((unread = backlog_->unreadBytes()) && *unread > kBacklogLimit) {
    // Any byte read is progress.
    if (before && *unread < *before) deadline = std::chrono::steady_clock::now() + kBacklogPatience;
    before = unread;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The characters of the unread bytes (at least) are not taken.
      const size_t unreadKeys = (*unread + kBytesPerCharacter - 1) / kBytesPerCharacter;
      const size_t readKeys = textKeys_ > unreadKeys ? textKeys_ - unreadKeys : 0;
      takenUnits_ = 0;
      for (const auto& [keysEnd, unitsEnd] : confirmed_) {
        if (keysEnd > readKeys) break;
        takenUnits_ = unitsEnd;
      }
      dbg([&] { return "typing: the application left " + std::to_string(*unread) + " bytes unread"; });
      return false;
    }
    std::this_thread::sleep_for(kBacklogPoll);
  }
  return true;
}

bool WaylandInjector::prepareKeys(const std::u32string& piece) {
  if (keymap_->hasKeysFor(piece) || textPosition_ > text_.size()) return true;
  bool changed = false;
  keymap_->reserve(std::u32string_view(text_).substr(textPosition_), changed);
  if (!changed) return true;
  if (!device_->uploadKeymap(keymap_->text())) return false;
  if (watch_ && watch_->xwayland()) std::this_thread::sleep_for(kXWaylandKeymapSettle);
  return true;
}

void WaylandInjector::pace(size_t keyCount) {
  pacedKeys_ += keyCount;
  if (pacedKeys_ <= kPaceBurst) return;
  const auto due = paceStart_ + std::chrono::microseconds(
                                    (pacedKeys_ - kPaceBurst) * 1000000 / kPaceRate);
  std::this_thread::sleep_until(due);
}

bool WaylandInjector::postText(const KeyPost& event, size_t& keyCount) {
  if (!device_) return false;
  if (!event.keyDown) return true;
  bool changed = false;
  const auto planned = keymap_->keysFor(codePointsOf(event.text), changed);
  if (changed && !device_->uploadKeymap(keymap_->text())) return false;
  if (!planned) return false;
  if (!sendModifiers(0)) return false;
  for (const uint32_t key : *planned) {
    if (!device_->key(key, true) || !device_->key(key, false)) return false;
  }
  keyCount = planned->size();
  posted_ = true;
  return sendModifiers(heldMask()) && device_->flush();
}

bool WaylandInjector::postKey(const KeyPost& event) {
  if (!device_) return false;
  const auto key = keymap_->keyForVirtualCode(event.keyCode);
  if (!key) return false;
  const bool modifier = keymap_->isModifierKey(event.keyCode);
  if (modifier) {
    if (event.keyDown) {
      heldModifiers_.insert(event.keyCode);
    } else {
      heldModifiers_.erase(event.keyCode);
    }
  }
  const uint32_t mask = event.flags ? keymap_->modifierMask(*event.flags) : heldMask();
  // A keyboard reports a modifier key's own event first and the new state
  // after it; any other key is read with the state already in force.
  if (!modifier && !sendModifiers(mask)) return false;
  if (!device_->key(*key, event.keyDown)) return false;
  if (event.keyDown) {
    heldKeys_.insert(*key);
  } else {
    heldKeys_.erase(*key);
  }
  posted_ = true;
  return (!modifier || sendModifiers(mask)) && device_->flush();
}

void WaylandInjector::close() {
  if (!device_) return;
  for (const uint32_t key : heldKeys_) device_->key(key, false);
  heldKeys_.clear();
  heldModifiers_.clear();
  sendModifiers(0);
  device_->sync();
  if (posted_) std::this_thread::sleep_for(kKeepAlive);
  device_.reset();
  lock_.release();
}

std::optional<std::string> WaylandLayoutTranslator::textFor(uint16_t keyCode) {
  if (!keymap_) keymap_ = VirtualKeymap::create();
  if (!keymap_) return std::nullopt;
  return keymap_->textForVirtualCode(keyCode);
}

}  // namespace tolvo::helper
