#!/usr/bin/python3
# A scripted stand-in for a desktop's D-Bus service, on the bus named by
# DBUS_SESSION_BUS_ADDRESS (kde) or DBUS_SYSTEM_BUS_ADDRESS (login1), for
# the tests that read it. It prints "ready" once it owns its name, then
# takes one command per line on standard input and answers "ok" to each:
#
#   kde LAYOUT_INDEX SHORT|DISPLAY|LONG ...
#       org.kde.keyboard /Layouts org.kde.KeyboardLayouts: getLayout
#       answers the index, getLayoutsList the (short, display, long) names.
#       Commands: "layout N" sets the index (and sends layoutChanged).
#   login1 ACTIVE [user]
#       org.freedesktop.login1: the Manager's GetSessionByPID and
#       GetSession answer one session, whose Active property is ACTIVE
#       (0 or 1); with "user" they answer that the caller is in no session,
#       and GetUser's user names that session as its Display. Commands: "active 0|1" sets it and sends
#       PropertiesChanged with the new value; "invalidate 0|1" sets it and
#       sends PropertiesChanged naming it invalidated only; "calls" prints
#       how many Get/GetAll calls of the session came so far.
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

KDE_XML = """
<node>
  <interface name="org.kde.KeyboardLayouts">
    <method name="getLayout"><arg type="u" direction="out"/></method>
    <method name="getLayoutsList"><arg type="a(sss)" direction="out"/></method>
    <signal name="layoutChanged"><arg type="u"/></signal>
  </interface>
</node>
"""

LOGIN1_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID">
      <arg type="u" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSession">
      <arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="GetUser">
      <arg type="u" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>
"""

LOGIN1_USER_XML = """
<node>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
  </interface>
</node>
"""

USER_PATH = "/org/freedesktop/login1/user/_1000"

LOGIN1_SESSION_XML = """
<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="Active" type="b" access="read"/>
    <property name="Id" type="s" access="read"/>
  </interface>
</node>
"""

SESSION_PATH = "/org/freedesktop/login1/session/_31"


def main():
    kind = sys.argv[1]
    state = {"calls": 0}
    loop = GLib.MainLoop()
    if kind == "kde":
        bus_type = Gio.BusType.SESSION
        name = "org.kde.keyboard"
        state["index"] = int(sys.argv[2])
        state["layouts"] = [tuple(item.split("|")) for item in sys.argv[3:]]
    else:
        bus_type = Gio.BusType.SYSTEM
        name = "org.freedesktop.login1"
        state["active"] = sys.argv[2] == "1"
        state["outside"] = sys.argv[3:] == ["user"]
    bus = Gio.bus_get_sync(bus_type, None)

    def kde_call(conn, sender, path, iface, method, params, invocation):
        if method == "getLayout":
            invocation.return_value(GLib.Variant("(u)", (state["index"],)))
        else:
            invocation.return_value(GLib.Variant("(a(sss))", (state["layouts"],)))

    def manager_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetUser":
            invocation.return_value(GLib.Variant("(o)", (USER_PATH,)))
        elif state["outside"]:
            invocation.return_dbus_error("org.freedesktop.login1.NoSessionForPID",
                                         "PID does not belong to any known session")
        else:
            invocation.return_value(GLib.Variant("(o)", (SESSION_PATH,)))

    def user_get(conn, sender, path, iface, prop):
        return GLib.Variant("(so)", ("31", SESSION_PATH))

    def session_get(conn, sender, path, iface, prop):
        state["calls"] += 1
        if prop == "Active":
            return GLib.Variant("b", state["active"])
        return GLib.Variant("s", "31")

    if kind == "kde":
        info = Gio.DBusNodeInfo.new_for_xml(KDE_XML).interfaces[0]
        bus.register_object("/Layouts", info, kde_call, None, None)
    else:
        info = Gio.DBusNodeInfo.new_for_xml(LOGIN1_MANAGER_XML).interfaces[0]
        bus.register_object("/org/freedesktop/login1", info, manager_call, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(LOGIN1_SESSION_XML).interfaces[0]
        bus.register_object(SESSION_PATH, info, None, session_get, None)
        info = Gio.DBusNodeInfo.new_for_xml(LOGIN1_USER_XML).interfaces[0]
        bus.register_object(USER_PATH, info, None, user_get, None)

    def changed(invalidate):
        iface = "org.freedesktop.login1.Session"
        if invalidate:
            args = GLib.Variant("(sa{sv}as)", (iface, {}, ["Active"]))
        else:
            args = GLib.Variant("(sa{sv}as)", (iface, {"Active": GLib.Variant("b", state["active"])}, []))
        bus.emit_signal(None, SESSION_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged", args)

    def on_line(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["layout"]:
            state["index"] = int(words[1])
            bus.emit_signal(None, "/Layouts", "org.kde.KeyboardLayouts", "layoutChanged",
                            GLib.Variant("(u)", (state["index"],)))
        elif words[:1] in (["active"], ["invalidate"]):
            state["active"] = words[1] == "1"
            changed(words[0] == "invalidate")
        elif words[:1] == ["calls"]:
            print(state["calls"], flush=True)
        bus.flush_sync(None)
        print("ok", flush=True)
        return True

    def on_name(conn, owned_name):
        print("ready", flush=True)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)

    def on_lost(conn, lost_name):
        print("name not owned: " + lost_name, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_name, on_lost)
    loop.run()


if __name__ == "__main__":
    main()
