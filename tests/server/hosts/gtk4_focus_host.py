#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A GTK 4 program with the example's ViewSocket (examples/gtk4_socket.py) between two controls of
its own, for the focus tests: the socket makes an X window for the view and is its XEmbed embedder.

It prints, one line each, flushed: "window XID" (the socket's X window) once it is up, then "after X
Y" (the middle of its last control on the screen), "focus NAME" whenever one of its widgets takes
the keyboard, and "shortcut" at Ctrl+O.
"""
import os
import sys

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path[:0] = [os.path.join(SOURCES, "examples"), os.path.join(SOURCES, "clients", "python")]
from gtk4_socket import GLib, Graphene, Gtk, ViewSocket  # noqa: E402


def say(*words):
    print(*words, flush=True)


window = Gtk.Window(title="Folio GTK 4 focus host", default_width=400)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
before = Gtk.Button(label="before", name="before")
socket = ViewSocket()
socket.set_name("view")
socket.set_size_request(400, 300)
after = Gtk.Entry(name="after")
for widget in (before, socket, after):
    box.append(widget)
window.set_child(box)
shortcuts = Gtk.ShortcutController(propagation_phase=Gtk.PropagationPhase.CAPTURE)
shortcuts.add_shortcut(Gtk.Shortcut(trigger=Gtk.ShortcutTrigger.parse_string("<Control>o"),
                                    action=Gtk.CallbackAction.new(lambda *_: say("shortcut") or True)))
window.add_controller(shortcuts)


def focus_moved(*_):
    # An entry's focus is on its text widget inside: the name is that of the nearest named one.
    widget = window.get_focus()
    while widget is not None and widget.get_name() not in ("before", "view", "after"):
        widget = widget.get_parent()
    say("focus", widget.get_name() if widget else "none")


window.connect("notify::focus-widget", focus_moved)
window.connect("close-request", lambda *_: loop.quit())
window.present()
before.grab_focus()


def up():
    if socket.get_width() == 0:
        return True
    say("window", socket.window_id())
    GLib.timeout_add(500, say_where_after_is)
    return False


def say_where_after_is():
    # The window's place on the screen, from the X server, and the entry's place in it.
    import subprocess
    info = subprocess.run(["xwininfo", "-id", str(window.get_surface().get_xid())], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line and "xwininfo" not in line)
    left, top = int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"])
    found, point = after.compute_point(window, Graphene.Point())
    shift_x, shift_y = window.get_surface_transform()
    say("after", int(left + shift_x + point.x + after.get_width() // 2),
        int(top + shift_y + point.y + after.get_height() // 2))
    return False


GLib.timeout_add(50, up)
loop = GLib.MainLoop()
loop.run()
