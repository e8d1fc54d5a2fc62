#include "helper/hotkeys/evdev_session_watch.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace tolvo::helper {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
// logind answers at once; a bus that does not must not hold the stream up.
constexpr int kCallTimeoutMs = 1000;

// The object path of the caller's session, or empty.
std::string sessionPath(GDBusConnection* bus, const char* sessionId) {
  const auto ask = [&](const char* method, GVariant* args) -> std::string {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", method, args,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return {};
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path ? path : "";
    g_variant_unref(reply);
    return out;
  };
  std::string path = ask("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())));
  if (path.empty() && sessionId && *sessionId) path = ask("GetSession", g_variant_new("(s)", sessionId));
  if (!path.empty()) return path;
  // A process outside any session (a service of the user's service
  // manager): the user's graphical session, logind's Display of the user.
  GVariant* user = g_dbus_connection_call_sync(
      bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser",
      g_variant_new("(u)", static_cast<guint32>(::getuid())), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (!user) return {};
  const char* userPath = nullptr;
  g_variant_get(user, "(&o)", &userPath);
  GVariant* display = g_dbus_connection_call_sync(
      bus, kLogind, userPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  g_variant_unref(user);
  if (!display) return {};
  GVariant* value = nullptr;
  g_variant_get(display, "(v)", &value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
    const char* id = nullptr;
    const char* session = nullptr;
    g_variant_get(value, "(&s&o)", &id, &session);
    // "/" when the user has no graphical session.
    if (session && std::strcmp(session, "/") != 0) path = session;
  }
  if (value) g_variant_unref(value);
  g_variant_unref(display);
  return path;
}

// The session's Active property; absent when it cannot be read.
std::optional<bool> readActive(GDBusConnection* bus, const std::string& path) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kSessionInterface, "Active"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> active;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) active = g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return active;
}

}  // namespace

struct LoginSessionWatch::State {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;
  std::string path;
  Callback onChange;
  std::atomic<bool> active{true};
  std::thread thread;

  ~State() {
    if (loop) {
      // Through the loop itself: a quit before the thread runs the loop
      // would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, context);
      g_source_unref(quit);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (context) {
      // Callbacks of the subscription that were queued but never run.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }

  void set(bool now) {
    if (active.exchange(now) != now && onChange) onChange(now);
  }

  static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const char* interface = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
    if (std::strcmp(interface, kSessionInterface) == 0) {
      gboolean value = FALSE;
      if (g_variant_lookup(changed, "Active", "b", &value)) {
        s->set(value);
      } else {
        for (const gchar** name = invalidated; name && *name; ++name) {
          if (std::strcmp(*name, "Active") != 0) continue;
          if (const auto now = readActive(s->bus, s->path)) s->set(*now);
          break;
        }
      }
    }
    g_variant_unref(changed);
    g_free(invalidated);
  }
};

LoginSessionWatch::LoginSessionWatch(std::unique_ptr<State> state) : s_(std::move(state)) {}
LoginSessionWatch::~LoginSessionWatch() = default;

bool LoginSessionWatch::active() const { return s_->active.load(); }

std::unique_ptr<LoginSessionWatch> LoginSessionWatch::start(
    const std::function<const char*(const char*)>& getenv, Callback onChange) {
  const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || !*address) address = kDefaultSystemBus;
  auto s = std::make_unique<State>();
  s->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!s->bus) return nullptr;
  // Signals are delivered to the context that is the thread's default when
  // subscribing: the watch's own, run by its thread.
  s->context = g_main_context_new();
  s->path = sessionPath(s->bus, getenv("XDG_SESSION_ID"));
  if (s->path.empty()) return nullptr;
  g_main_context_push_thread_default(s->context);
  // Subscribed before the first read, so that no change falls between.
  s->subscription = g_dbus_connection_signal_subscribe(
      s->bus, kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged", s->path.c_str(),
      kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE, &State::onPropertiesChanged, s.get(), nullptr);
  g_main_context_pop_thread_default(s->context);
  const auto now = readActive(s->bus, s->path);
  if (!now) return nullptr;
  s->active = *now;
  s->onChange = std::move(onChange);
  s->loop = g_main_loop_new(s->context, FALSE);
  State* raw = s.get();
  s->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::unique_ptr<LoginSessionWatch>(new LoginSessionWatch(std::move(s)));
}

}  // namespace tolvo::helper
