#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A GTK 4 program that shows PDF documents in one of its widgets through Folio's document server.

    examples/gtk4_host.py [FILE.pdf]

The document is shown in a ViewSocket (gtk4_socket.py, beside this file), the widget that gives the
server an X window to show it in and hands it the keyboard. The server follows the widget's size by
itself; the program asks for pages and zooms. On a Wayland desktop run it through XWayland:
GDK_BACKEND=x11. Ctrl+Q or closing the window ends the program, and its part in the server.
"""
import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
gi.require_version("GdkX11", "4.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

import folio  # noqa: E402
from gtk4_socket import ViewSocket  # noqa: E402

BUTTON_WIDTH, BUTTON_HEIGHT = 90, 30
class Host(Gtk.Window):
    def __init__(self, path=None):
        super().__init__(title="Folio GTK 4 host", default_width=640, default_height=760)
        self.view = None
        box, bar = Gtk.Box(orientation=Gtk.Orientation.VERTICAL), Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        # Buttons of one size in a row from the left edge, whatever the theme's font.
        for text, handler in [("Open", self.choose), ("Previous", lambda: self.view and self.view.previous()),
                              ("Next", lambda: self.view and self.view.next()),
                              ("Fit width", lambda: self.view and self.view.zoom(folio.FIT_WIDTH))]:
            button = Gtk.Button(child=Gtk.Label(label=text, ellipsize=3), width_request=BUTTON_WIDTH,
                                height_request=BUTTON_HEIGHT)
            button.connect("clicked", lambda _button, handler=handler: handler())
            bar.append(button)
        self.label, self.socket = Gtk.Label(label="", margin_start=12), ViewSocket()
        bar.append(self.label)
        box.append(bar)
        box.append(self.socket)
        self.set_child(box)
        self.server = folio.Server()
        self.connect("close-request", lambda *_: self.quit())
        # The host's shortcuts run in the capture phase, before the socket forwards what is left.
        shortcuts = Gtk.ShortcutController(propagation_phase=Gtk.PropagationPhase.CAPTURE)
        shortcuts.add_shortcut(Gtk.Shortcut(trigger=Gtk.ShortcutTrigger.parse_string("<Control>q"),
                                            action=Gtk.CallbackAction.new(lambda *_: self.quit())))
        self.add_controller(shortcuts)
        if path:
            GLib.idle_add(self.open, path)

    def open(self, path):
        if not self.socket.get_width():
            return True  # once the widget has its place and size, its X window is made there
        try:
            view = self.server.open(path, self.socket.window_id())
        except folio.FolioError as error:
            self.label.set_text(error.description)
            return False
        if self.view:
            self.view.close()
        self.view = view
        # The label follows the page whatever turns it: the buttons, or keys and wheel in the view.
        view.connect("PageChanged", lambda page, count: self.label.set_text("%d / %d" % (page + 1, count)))
        self.label.set_text("%d / %d" % (view.page + 1, view.page_count))
        return False

    def choose(self):
        self.dialog = Gtk.FileChooserNative(title="Open", transient_for=self, action=Gtk.FileChooserAction.OPEN)
        self.dialog.connect("response", lambda d, r: r == Gtk.ResponseType.ACCEPT and self.open(d.get_file().get_path()))
        self.dialog.show()

    def quit(self):
        # Closes this program's documents and lets the server end once no other client is left.
        self.server.close()
        loop.quit()
        return False


if __name__ == "__main__":
    if not isinstance(Gdk.Display.get_default(), GdkX11.X11Display):
        sys.exit("%s: this host needs X window ids, and GTK runs on %s here. On a Wayland desktop run it through "
                 "XWayland: GDK_BACKEND=x11 %s" % (sys.argv[0], type(Gdk.Display.get_default()).__name__,
                                                   " ".join(sys.argv)))
    loop = GLib.MainLoop()
    Host(sys.argv[1] if len(sys.argv) > 1 else None).present()
    loop.run()
