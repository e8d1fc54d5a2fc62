#!/usr/bin/python3
"""A focused GTK 3 text field for the context tests, readable over AT-SPI.

Usage: context_gtk_field.py [--password | --view]

Shows a Gtk.Entry (a password entry with --password, a multi-line
Gtk.TextView with --view), gives it the keyboard focus and writes
"ready" once it has it. Then it reads one JSON object per line on standard
input and answers "ok" after applying it:
  {"text": "...", "caret": 5}          sets the text, puts the caret at 5
  {"text": "...", "select": [2, 7]}    sets the text, selects 2..7
Offsets are in characters (code points), as GTK counts them. It ends when
standard input closes.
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


class Field:
    def __init__(self, kind):
        self.kind = kind
        if kind == "view":
            self.widget = Gtk.TextView()
        else:
            self.widget = Gtk.Entry()
            if kind == "password":
                self.widget.set_visibility(False)

    def apply(self, request):
        text = request.get("text", "")
        start, end = request.get("select", [request.get("caret", 0)] * 2)
        if self.kind == "view":
            buffer = self.widget.get_buffer()
            buffer.set_text(text)
            buffer.select_range(buffer.get_iter_at_offset(end), buffer.get_iter_at_offset(start))
        else:
            self.widget.set_text(text)
            self.widget.select_region(start, end)
            if start == end:
                self.widget.set_position(start)


def main():
    kind = "entry"
    if "--password" in sys.argv[1:]:
        kind = "password"
    if "--view" in sys.argv[1:]:
        kind = "view"
    # The names the accessibility bus and the window's WM_CLASS carry.
    GLib.set_prgname("context-field")
    Gdk.set_program_class("Context Field")
    window = Gtk.Window(title="context field")
    window.set_default_size(400, 200)
    field = Field(kind)
    if kind == "view":
        # Scrolled, so that a long text does not make the window taller than
        # X allows.
        scrolled = Gtk.ScrolledWindow()
        scrolled.add(field.widget)
        window.add(scrolled)
    else:
        window.add(field.widget)

    announced = []

    def on_focus(*_):
        if not announced:
            announced.append(True)
            field.widget.grab_focus()
            say("ready")
        return False

    def on_map(*_):
        # Without a window manager present() does not take the focus.
        window.get_window().focus(Gdk.CURRENT_TIME)
        return False

    window.connect("focus-in-event", on_focus)
    window.connect("map-event", on_map)
    window.connect("destroy", Gtk.main_quit)

    pending = bytearray()

    def on_stdin(source, condition):
        chunk = os.read(0, 65536)
        if not chunk:
            Gtk.main_quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            if line.strip():
                field.apply(json.loads(line.decode("utf-8")))
                say("ok")
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      on_stdin)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
