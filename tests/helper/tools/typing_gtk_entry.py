#!/usr/bin/python3
"""A focused GTK 3 text field for the typing tests.

Usage: typing_gtk_entry.py [--view] [--keys] [--when-idle]

Shows a Gtk.Entry (or, with --view, a multi-line Gtk.TextView), gives it
the keyboard focus and writes to standard output, one line each, flushed:
  ready                 the field has the focus, keys may come
  {"text": "..."}       the field's whole text after every change (with
                        --when-idle: once the changes of a burst of keys
                        are done, so that a long text costs no more than
                        a real application's handling)
With --keys also every key event and focus change the window receives:
  {"key": "press", "keyval": "Alt_R", "keycode": 108}   (or "release")
  {"focus": "in"}                                       (or "out")
It ends when standard input closes.
"""

import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    multi_line = "--view" in sys.argv[1:]
    log_keys = "--keys" in sys.argv[1:]
    when_idle = "--when-idle" in sys.argv[1:]
    window = Gtk.Window(title="typing entry")
    window.set_default_size(400, 200)
    if multi_line:
        field = Gtk.TextView()
        buffer = field.get_buffer()

        def text():
            return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)

        source = buffer
    else:
        field = Gtk.Entry()
        text = field.get_text
        source = field
    window.add(field)

    pending = []

    def report():
        pending.clear()
        say(json.dumps({"text": text()}))
        return False

    def on_changed(*_):
        if not when_idle:
            report()
        elif not pending:
            # After the keys already queued: one report per burst.
            pending.append(GLib.idle_add(report, priority=GLib.PRIORITY_LOW))

    source.connect("changed", on_changed)

    announced = []

    def on_focus(*_):
        if not announced:
            announced.append(True)
            field.grab_focus()
            say("ready")
        return False

    def on_map(*_):
        # Without a window manager present() does not take the focus.
        window.get_window().focus(Gdk.CURRENT_TIME)
        return False

    if log_keys:
        def on_key(_, event):
            kind = "press" if event.type == Gdk.EventType.KEY_PRESS else "release"
            say(json.dumps({"key": kind, "keyval": Gdk.keyval_name(event.keyval),
                            "keycode": event.hardware_keycode}))
            return False

        def on_focus_change(_, event):
            say(json.dumps({"focus": "in" if event.in_ else "out"}))
            return False

        # Connected before on_focus, so that the first focus line comes
        # before "ready".
        window.connect("key-press-event", on_key)
        window.connect("key-release-event", on_key)
        window.connect("focus-in-event", on_focus_change)
        window.connect("focus-out-event", on_focus_change)
    window.connect("focus-in-event", on_focus)
    window.connect("map-event", on_map)
    window.connect("destroy", Gtk.main_quit)

    def on_stdin(source, condition):
        if not os.read(0, 1):
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      on_stdin)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
