#include "helper/inject/uinput_layout.h"

#include "helper/hotkeys/sway_ipc.h"
#include "helper/inject/uinput_device.h"
#include "helper/inject/xkb_handles.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <map>
#include <string_view>
#include <tuple>

namespace tolvo::helper {

namespace {

constexpr uint32_t kXkbOffset = 8;
// Keys a uinput keyboard can press: evdev codes up to this one (the range
// of X keycodes, so X clients can read them too).
constexpr uint32_t kHighestKey = 247;
constexpr uint32_t kEnterKey = 28;  // KEY_ENTER
constexpr uint32_t kTabKey = 15;    // KEY_TAB
constexpr size_t kMaxMasks = 16;
// Left Shift, right Shift, right Alt (AltGr), left Control, left Alt, left
// Meta, the key beside left Shift on ISO keyboards (level 5 on some layouts).
constexpr uint32_t kPreferredModifiers[] = {42, 54, 100, 29, 56, 125, 86};


std::string firstOfList(std::string_view list) {
  return std::string(list.substr(0, list.find(',')));
}

std::string unquoted(std::string value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.pop_back();
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Keypad keysyms type digits and signs too, but applications treat keypad
// keys apart (shortcuts, number lock): never type text with them.
bool isKeypad(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal; }

}  // namespace

std::optional<std::string> gnomeInputSource() {
  GSettingsSchemaSource* sources = g_settings_schema_source_get_default();
  if (!sources) return std::nullopt;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(sources, "org.gnome.desktop.input-sources", TRUE);
  if (!schema) return std::nullopt;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  std::optional<std::string> found;
  for (const char* key : {"mru-sources", "sources"}) {
    GVariant* list = g_settings_get_value(settings, key);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* type = nullptr;
    const char* id = nullptr;
    while (!found && g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
      if (std::string_view(type) == "xkb" && *id) found = id;
    }
    g_variant_unref(list);
    if (found) break;
  }
  g_object_unref(settings);
  return found;
}

namespace {

std::string unescapedXml(std::string_view text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The text of the first <tag> element in text[from, to), or empty.
std::string elementText(std::string_view text, std::string_view tag, size_t from, size_t to) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = text.find(open, from);
  if (start == std::string_view::npos || start >= to) return {};
  const size_t end = text.find(close, start);
  if (end == std::string_view::npos || end > to) return {};
  return unescapedXml(text.substr(start + open.size(), end - start - open.size()));
}

// Every (xkb name, description) of the layouts and variants of a rules
// registry file (xkeyboard-config's evdev.xml: <layout> elements, each
// with its <configItem> name and description, then a <variantList> of
// <variant> elements alike).
std::vector<std::pair<std::string, std::string>> registryLayouts(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t at = text.find("<layout>"); at != std::string::npos; at = text.find("<layout>", at)) {
    const size_t end = std::min(text.find("</layout>", at), text.size());
    const size_t variants = std::min(text.find("<variantList>", at), end);
    const std::string layout = elementText(text, "name", at, variants);
    if (!layout.empty()) {
      found.emplace_back(layout, elementText(text, "description", at, variants));
      for (size_t v = text.find("<variant>", variants); v < end; v = text.find("<variant>", v + 1)) {
        const size_t vend = std::min(text.find("</variant>", v), end);
        const std::string variant = elementText(text, "name", v, vend);
        if (!variant.empty()) {
          found.emplace_back(layout + "+" + variant, elementText(text, "description", v, vend));
        }
      }
    }
    at = end;
  }
  return found;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The session bus, without starting one: GLib would launch a bus of its
// own for a session that has none.
GDBusConnection* sessionBusIfAny() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!(address && *address) && !(runtime && *runtime && fileExists(std::string(runtime) + "/bus")))
    return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

constexpr int kDesktopCallTimeoutMs = 500;

}  // namespace

std::optional<std::string> xkbLayoutForDescription(const std::string& description,
                                                   const std::string& layout,
                                                   const std::string& rulesFile) {
  if (description.empty()) return std::nullopt;
  std::string extras = rulesFile;
  if (extras.size() > 4 && extras.compare(extras.size() - 4, 4, ".xml") == 0) {
    extras.insert(extras.size() - 4, ".extras");
  }
  for (const auto& file : {rulesFile, extras}) {
    for (const auto& [name, text] : registryLayouts(file)) {
      if (!layout.empty() && name != layout && name.rfind(layout + "+", 0) != 0) continue;
      if (text == description) return name;
    }
    if (extras == rulesFile) break;
  }
  return std::nullopt;
}

std::optional<std::string> swayActiveLayoutDescription(const nlohmann::json& inputs) {
  if (!inputs.is_array()) return std::nullopt;
  for (const auto& input : inputs) {
    if (!input.is_object() || input.value("type", "") != "keyboard") continue;
    const auto name = input.value("name", "");
    if (name.rfind(kOwnDevicePrefix, 0) == 0) continue;
    if (const auto it = input.find("xkb_active_layout_name"); it != input.end() && it->is_string() &&
                                                               !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
    const auto names = input.find("xkb_layout_names");
    const auto index = input.find("xkb_active_layout_index");
    if (names == input.end() || !names->is_array() || index == input.end() ||
        !index->is_number_integer() || index->get<int64_t>() < 0) {
      continue;
    }
    const auto i = static_cast<uint64_t>(index->get<int64_t>());
    if (i < names->size() && (*names)[i].is_string()) return (*names)[i].get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> swayLayout() {
  constexpr uint32_t kGetInputs = 100;
  const auto ipc = SwayIpc::connect();
  if (!ipc) return std::nullopt;
  const auto inputs =
      ipc->request(kGetInputs, "", std::chrono::milliseconds(kDesktopCallTimeoutMs));
  if (!inputs) return std::nullopt;
  const auto description = swayActiveLayoutDescription(*inputs);
  if (!description) return std::nullopt;
  return xkbLayoutForDescription(*description);
}

std::optional<std::string> kdeLayout() {
  GDBusConnection* bus = sessionBusIfAny();
  if (!bus) return std::nullopt;
  const auto call = [&](const char* method, const char* type) {
    return g_dbus_connection_call_sync(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts",
                                       method, nullptr, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kDesktopCallTimeoutMs,
                                       nullptr, nullptr);
  };
  std::optional<std::string> found;
  GVariant* index = call("getLayout", "(u)");
  GVariant* list = index ? call("getLayoutsList", "(a(sss))") : nullptr;
  if (list) {
    guint32 current = 0;
    g_variant_get(index, "(u)", &current);
    GVariant* entries = g_variant_get_child_value(list, 0);
    if (current < g_variant_n_children(entries)) {
      const char* shortName = nullptr;
      const char* displayName = nullptr;
      const char* longName = nullptr;
      g_variant_get_child(entries, current, "(&s&s&s)", &shortName, &displayName, &longName);
      if (shortName && *shortName) {
        found = xkbLayoutForDescription(longName ? longName : "", shortName);
        if (!found) found = std::string(shortName);
      }
    }
    g_variant_unref(entries);
    g_variant_unref(list);
  }
  if (index) g_variant_unref(index);
  g_object_unref(bus);
  return found;
}

DesktopLayoutSource desktopLayoutSource(const std::function<const char*(const char*)>& getenv) {
  if (const char* sock = getenv("SWAYSOCK"); sock && *sock) return swayLayout;
  const char* desktop = getenv("XDG_CURRENT_DESKTOP");
  if (desktop && std::string_view(desktop).find("KDE") != std::string_view::npos) return kdeLayout;
  if (desktop && std::string_view(desktop).find("GNOME") != std::string_view::npos) {
    return gnomeInputSource;
  }
  return {};
}

LayoutNames sessionLayoutNames(const std::function<const char*(const char*)>& getenv,
                               const std::string& systemFile, const DesktopLayoutSource& desktop) {
  LayoutNames names;
  auto env = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (desktop) {
    if (const auto id = desktop(); id && !id->empty()) {
      const size_t plus = id->find('+');
      names.layout = id->substr(0, plus);
      if (plus != std::string::npos) names.variant = id->substr(plus + 1);
      return names;
    }
  }
  if (const auto layout = env("XKB_DEFAULT_LAYOUT")) {
    names.layout = firstOfList(*layout);
    if (const auto v = env("XKB_DEFAULT_RULES")) names.rules = *v;
    if (const auto v = env("XKB_DEFAULT_MODEL")) names.model = *v;
    if (const auto v = env("XKB_DEFAULT_VARIANT")) names.variant = firstOfList(*v);
    if (const auto v = env("XKB_DEFAULT_OPTIONS")) names.options = *v;
    return names;
  }
  std::ifstream file(systemFile);
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(file, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    values[line.substr(start, eq - start)] = unquoted(line.substr(eq + 1));
  }
  const auto layout = values.find("XKBLAYOUT");
  if (layout == values.end() || layout->second.empty()) return names;
  names.layout = firstOfList(layout->second);
  if (const auto it = values.find("XKBMODEL"); it != values.end() && !it->second.empty())
    names.model = it->second;
  if (const auto it = values.find("XKBVARIANT"); it != values.end())
    names.variant = firstOfList(it->second);
  if (const auto it = values.find("XKBOPTIONS"); it != values.end()) names.options = it->second;
  return names;
}

struct DeviceLayout::State {
  XkbContextPtr context;
  XkbKeymapPtr keymap;
  std::map<char32_t, KeyStroke> strokes;
  std::map<uint32_t, std::string> plainText;

  // The modifier keys of the layout: the key (evdev code) that holds each
  // modifier mask when pressed alone. Keys of real keyboards come first, in
  // kPreferredModifiers' order: keymaps also put modifiers on keys no
  // keyboard has (the <LVL3> key, 84), which readers other than xkb may
  // not map.
  std::map<xkb_mod_mask_t, uint32_t> modifierKeys() const {
    std::map<xkb_mod_mask_t, uint32_t> keys;
    std::vector<uint32_t> order(std::begin(kPreferredModifiers), std::end(kPreferredModifiers));
    for (uint32_t key = 1; key <= kHighestKey; ++key) order.push_back(key);
    for (const uint32_t key : order) {
      XkbStatePtr st(xkb_state_new(keymap.get()));
      if (!st) continue;
      xkb_state_update_key(st.get(), key + kXkbOffset, XKB_KEY_DOWN);
      const xkb_mod_mask_t held = xkb_state_serialize_mods(st.get(), XKB_STATE_MODS_DEPRESSED);
      if (held != 0) keys.emplace(held, key);
    }
    return keys;
  }

  // The modifier keys whose masks make up `mask` exactly; absent when the
  // layout has no such keys (a level behind Caps Lock alone).
  static std::optional<std::vector<uint32_t>> keysForMask(
      xkb_mod_mask_t mask, const std::map<xkb_mod_mask_t, uint32_t>& modifierKeys) {
    std::vector<uint32_t> keys;
    xkb_mod_mask_t covered = 0;
    // Keys that hold one modifier each, lowest bit first.
    for (const auto& [held, key] : modifierKeys) {
      if ((held & mask) == held && (held & covered) == 0) {
        keys.push_back(key);
        covered |= held;
      }
    }
    if (covered != mask) return std::nullopt;
    return keys;
  }

  // Whether pressing `stroke` on a fresh state types `c`.
  bool types(const KeyStroke& stroke, char32_t c) const {
    XkbStatePtr st(xkb_state_new(keymap.get()));
    if (!st) return false;
    for (const uint32_t m : stroke.modifiers) {
      xkb_state_update_key(st.get(), m + kXkbOffset, XKB_KEY_DOWN);
    }
    return xkb_state_key_get_utf32(st.get(), stroke.key + kXkbOffset) == c;
  }

  void build() {
    const auto modifiers = modifierKeys();
    // Per character the best stroke: fewest modifiers, then lowest level,
    // then lowest key.
    std::map<char32_t, std::tuple<size_t, xkb_level_index_t, uint32_t>> rank;
    for (uint32_t key = 1; key <= kHighestKey; ++key) {
      const xkb_keycode_t kc = key + kXkbOffset;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), kc, 0);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap.get(), kc, 0, level, &syms) != 1) continue;
        if (isKeypad(syms[0])) continue;
        const char32_t c = xkb_keysym_to_utf32(syms[0]);
        if (c == 0) continue;
        xkb_mod_mask_t masks[kMaxMasks];
        const size_t n = xkb_keymap_key_get_mods_for_level(keymap.get(), kc, 0, level, masks,
                                                            kMaxMasks);
        for (size_t i = 0; i < n; ++i) {
          const auto mods = keysForMask(masks[i], modifiers);
          if (!mods) continue;
          KeyStroke stroke{key, *mods};
          if (!types(stroke, c)) continue;
          const auto r = std::make_tuple(mods->size(), level, key);
          const auto it = rank.find(c);
          if (it != rank.end() && !(r < it->second)) continue;
          rank[c] = r;
          strokes[c] = std::move(stroke);
        }
      }
      XkbStatePtr st(xkb_state_new(keymap.get()));
      if (st) {
        char utf8[16];
        const int n = xkb_state_key_get_utf8(st.get(), kc, utf8, sizeof utf8);
        if (n > 0 && static_cast<size_t>(n) < sizeof utf8) plainText[key] = std::string(utf8, n);
      }
    }
  }
};

DeviceLayout::DeviceLayout(std::unique_ptr<State> state) : s_(std::move(state)) {}
DeviceLayout::~DeviceLayout() = default;

std::unique_ptr<DeviceLayout> DeviceLayout::create(const LayoutNames& names) {
  auto s = std::make_unique<State>();
  s->context.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!s->context) return nullptr;
  xkb_context_set_log_level(s->context.get(), XKB_LOG_LEVEL_CRITICAL);
  const xkb_rule_names rules{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                             names.variant.c_str(), names.options.c_str()};
  s->keymap.reset(
      xkb_keymap_new_from_names(s->context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!s->keymap) return nullptr;
  s->build();
  return std::unique_ptr<DeviceLayout>(new DeviceLayout(std::move(s)));
}

std::optional<KeyStroke> DeviceLayout::strokeFor(char32_t c) const {
  if (c == '\n' || c == '\r') return KeyStroke{kEnterKey, {}};
  if (c == '\t') return KeyStroke{kTabKey, {}};
  const auto it = s_->strokes.find(c);
  if (it == s_->strokes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DeviceLayout::textForKey(uint32_t key) const {
  const auto it = s_->plainText.find(key);
  if (it == s_->plainText.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvo::helper
