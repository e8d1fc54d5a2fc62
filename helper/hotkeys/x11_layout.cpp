#include "helper/frame/x11_connection.h"
#include "helper/hotkeys/x11_keyboard.h"
#include "helper/hotkeys/x11_keycodes.h"

#include <xcb/xcb.h>
// xcb/xkb.h has a struct member named `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace tolvo::helper {

namespace {

// The layout data of the translator holds at most this many UTF-16 units.
constexpr size_t kMaxUtf16Units = 4;

size_t utf16Units(const std::string& utf8) {
  size_t units = 0;
  for (const unsigned char byte : utf8) {
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;       // 4-byte sequences need a surrogate pair
  }
  return units;
}

}  // namespace

struct X11LayoutTranslator::State {
  bool tried = false;
  xcb_connection_t* connection = nullptr;
  int32_t device = -1;
  uint8_t xkbEventBase = 0;
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  bool keymapStale = true;

  bool connect() {
    if (tried) return connection != nullptr;
    tried = true;
    // Bounded, and watched: a server that stops answering gives no
    // translation instead of blocking (x11_connection.h).
    xcb_connection_t* c = connectX11();
    if (!c) return false;
    const char* name = std::getenv("DISPLAY");
    watchX11Connection(xcb_get_file_descriptor(c), name ? name : "");
    uint8_t eventBase = 0, errorBase = 0;
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                     &eventBase, &errorBase)) {
      xcb_disconnect(c);
      return false;
    }
    device = xkb_x11_get_core_keyboard_device_id(c);
    context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (device < 0 || !context) {
      xcb_disconnect(c);
      return false;
    }
    // A new keymap (setxkbmap) or a changed one marks the keymap stale; it
    // is rebuilt at the next translation, so the several notices of one
    // change cost one rebuild.
    constexpr uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr uint16_t mapParts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(device), events, 0, 0,
                              mapParts, mapParts, &details);
    connection = c;
    xkbEventBase = eventBase;
    return true;
  }

  // The current group. Its round trip also brings in every keymap notice
  // the server sent before it.
  std::optional<uint8_t> group() {
    auto cookie = xcb_xkb_get_state(connection, static_cast<xcb_xkb_device_spec_t>(device));
    xcb_xkb_get_state_reply_t* reply = xcb_xkb_get_state_reply(connection, cookie, nullptr);
    if (!reply) return std::nullopt;
    const uint8_t g = reply->group;
    std::free(reply);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      if ((event->response_type & 0x7f) == xkbEventBase) keymapStale = true;
      std::free(event);
    }
    return g;
  }

  bool refreshKeymap() {
    if (!keymapStale && keymap) return true;
    xkb_keymap* fresh =
        xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!fresh) return keymap != nullptr;
    if (keymap) xkb_keymap_unref(keymap);
    keymap = fresh;
    keymapStale = false;
    return true;
  }

  ~State() {
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
    if (connection) xcb_disconnect(connection);
  }
};

X11LayoutTranslator::X11LayoutTranslator() : s_(std::make_unique<State>()) {}
X11LayoutTranslator::~X11LayoutTranslator() = default;

std::optional<std::string> X11LayoutTranslator::textFor(uint16_t keyCode) {
  State& s = *s_;
  const auto xKeycode = xKeycodeForVirtualCode(keyCode);
  if (!xKeycode || !s.connect()) return std::nullopt;
  if (xcb_connection_has_error(s.connection)) return std::nullopt;
  const auto group = s.group();
  if (!group || !s.refreshKeymap()) return std::nullopt;
  xkb_state* state = xkb_state_new(s.keymap);
  if (!state) return std::nullopt;
  // Only the current group, no modifiers: what the key types by itself.
  xkb_state_update_mask(state, 0, 0, 0, 0, 0, *group);
  char buffer[64] = {};
  const int size = xkb_state_key_get_utf8(state, *xKeycode, buffer, sizeof buffer);
  xkb_state_unref(state);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof buffer) return std::nullopt;
  std::string text(buffer, static_cast<size_t>(size));
  if (utf16Units(text) > kMaxUtf16Units) return std::nullopt;
  return text;
}

}  // namespace tolvo::helper
