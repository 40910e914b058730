#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""ViewSocket: a GTK 4 widget in which Folio's document server can show a document.

A GTK 4 widget has no X window of its own, so ViewSocket makes one (through Xlib) in the window's X
window, keeps it over the widget and is the XEmbed embedder of the view that the server makes in
it: the view asks it for the keyboard when clicked, and it forwards to the view the keys that the
program's shortcuts leave, the program's window keeping the X focus all along. Put the program's
shortcuts in a controller of the capture phase, so that they run before the socket forwards keys.

    socket = ViewSocket()                              # in a window, then once it is shown:
    view = server.open(path, socket.window_id())       # server: a folio.Server
"""
import ctypes

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
gi.require_version("Graphene", "1.0")
from gi.repository import Gdk, GLib, Graphene, Gtk  # noqa: E402

x11 = ctypes.CDLL("libX11.so.6")
P, W, I, U, S = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_char_p
for name, result, arguments in [
        ("XOpenDisplay", P, [S]), ("XCreateSimpleWindow", W, [P, W, I, I, U, U, U, W, W]),
        ("XInternAtom", W, [P, S, I]),
        ("XDefaultRootWindow", W, [P]), ("XMoveResizeWindow", I, [P, W, I, I, U, U]), ("XSelectInput", I, [P, W, W]),
        ("XMapWindow", I, [P, W]), ("XSendEvent", I, [P, W, I, W, P]), ("XNextEvent", I, [P, P]), ("XPending", I, [P]),
        ("XFlush", I, [P]), ("XSync", I, [P, I]), ("XConnectionNumber", I, [P])]:
    getattr(x11, name).restype, getattr(x11, name).argtypes = result, arguments


class XEvent(ctypes.Structure):  # XAnyEvent's fields, then the words of the rest of the XEvent union
    _fields_ = [("type", I), ("serial", W), ("send_event", I), ("display", P), ("window", W), ("words", W * 19)]


KEY_PRESS, CREATE_NOTIFY, DESTROY_NOTIFY, CLIENT_MESSAGE, SUBSTRUCTURE_NOTIFY = 2, 16, 17, 33, 1 << 19
EMBEDDED_NOTIFY, WINDOW_ACTIVATE, REQUEST_FOCUS, FOCUS_IN, FOCUS_OUT = 0, 1, 3, 4, 5


class ViewSocket(Gtk.Widget):
    """A widget with an X window of its own kept over it, the embedder of the view shown there."""

    def __init__(self):
        super().__init__(focusable=True, hexpand=True, vexpand=True)
        self.display = x11.XOpenDisplay(None)
        self.xembed = x11.XInternAtom(self.display, b"_XEMBED", 0)
        self.xid = self.plug = self.place = None
        focus, keys = Gtk.EventControllerFocus(), Gtk.EventControllerKey()
        focus.connect("enter", lambda _c: self.tell(FOCUS_IN))
        focus.connect("leave", lambda _c: self.tell(FOCUS_OUT))
        keys.connect("key-pressed", self.forward)
        self.add_controller(focus)
        self.add_controller(keys)
        GLib.io_add_watch(x11.XConnectionNumber(self.display), GLib.PRIORITY_DEFAULT, GLib.IO_IN, self.x_events)

    def window_id(self):
        """The X window to hand to the server: it exists on the X server once this returns."""
        if self.xid is None:
            top = self.get_native().get_surface().get_xid()
            self.xid = x11.XCreateSimpleWindow(self.display, top, 0, 0, 1, 1, 0, 0, 0x6b6b6b)
            x11.XSelectInput(self.display, self.xid, SUBSTRUCTURE_NOTIFY)
            x11.XMapWindow(self.display, self.xid)
            self.follow()
            self.add_tick_callback(lambda *_: self.follow())
            x11.XSync(self.display, 0)
        return self.xid

    def follow(self):
        # Where the widget is in its surface, in the X window's pixels.
        native = self.get_native()
        found, point = self.compute_point(native, Graphene.Point())
        shift_x, shift_y = native.get_surface_transform()
        place = tuple(round(v * self.get_scale_factor()) for v in
                      (point.x + shift_x, point.y + shift_y, self.get_width(), self.get_height()))
        if found and place != self.place and place[2] > 0 and place[3] > 0:
            self.place = place
            x11.XMoveResizeWindow(self.display, self.xid, *place)
            x11.XFlush(self.display)
        return GLib.SOURCE_CONTINUE

    def send(self, kind, *words):
        x11.XSendEvent(self.display, self.plug, 0, 0, ctypes.byref(XEvent(kind, 0, 1, None, self.plug, (W * 19)(*words))))
        x11.XFlush(self.display)

    def tell(self, message):
        if self.plug:  # XClientMessageEvent: message_type, format, data: time, message, detail, data1, data2
            self.send(CLIENT_MESSAGE, self.xembed, 32, 0, message, 0, self.xid)

    def forward(self, _controller, keyval, keycode, state):
        # What GTK's shortcuts left goes to the view, as an embedder sends keys on; Tab stays GTK's.
        if not self.plug or keyval in (Gdk.KEY_Tab, Gdk.KEY_ISO_Left_Tab):
            return False
        # XKeyEvent: root, subwindow, time, x y, x_root y_root, state keycode, same_screen.
        self.send(KEY_PRESS, x11.XDefaultRootWindow(self.display), 0, 0, 0, 0, int(state) & 0xFF | keycode << 32, 1)
        return True

    def x_events(self, *_):
        event = XEvent()
        while x11.XPending(self.display):
            x11.XNextEvent(self.display, ctypes.byref(event))
            if event.type == CREATE_NOTIFY and event.window == self.xid:
                self.plug = event.words[0]  # the new child: the view's window
                for message in (EMBEDDED_NOTIFY, WINDOW_ACTIVATE) + ((FOCUS_IN,) if self.has_focus() else ()):
                    self.tell(message)
            elif event.type == DESTROY_NOTIFY and event.words[0] == self.plug:
                self.plug = None
            elif event.type == CLIENT_MESSAGE and event.words[0] == self.xembed and event.words[3] == REQUEST_FOCUS:
                self.grab_focus()  # the view was clicked
        return GLib.SOURCE_CONTINUE
