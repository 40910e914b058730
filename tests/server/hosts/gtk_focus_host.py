#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A GTK program with a Gtk.Socket for a Folio view between two controls of its own, for the
focus tests: the socket is an XEmbed embedder, which adopts the view's window as its plug.

It prints, one line each, flushed: "window XID" (the socket's window) once it is up, then "after X
Y" (the middle of its last control on the screen, once the window manager has placed the window),
"focus NAME" whenever one of its widgets takes the keyboard, and "shortcut" at Ctrl+O.
"""
import gi

# Gdk is pinned too: with GTK 4's bindings installed, an unpinned Gdk loads version 4 first and
# Gtk 3 is then refused.
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


window = Gtk.Window(title="Folio GTK focus host")
window.move(0, 0)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)
before = Gtk.Button(label="before", name="before")
socket = Gtk.Socket(name="view")
socket.set_size_request(400, 300)
after = Gtk.Entry(name="after")
for widget in (before, socket, after):
    box.pack_start(widget, False, False, 0)
shortcuts = Gtk.AccelGroup()
shortcuts.connect(Gdk.keyval_from_name("o"), Gdk.ModifierType.CONTROL_MASK, 0, lambda *args: say("shortcut") or True)
window.add_accel_group(shortcuts)
window.connect("set-focus", lambda w, widget: say("focus", widget.get_name() if widget else "none"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
before.grab_focus()
xid = socket.get_id()
# The socket's window must be on the X server before its id is handed out.
Gdk.Display.get_default().sync()
say("window", xid)


def say_where_after_is():
    _, left, top = window.get_window().get_origin()
    place = after.get_allocation()
    say("after", left + place.x + place.width // 2, top + place.y + place.height // 2)
    return False


GLib.timeout_add(500, say_where_after_is)
Gtk.main()
