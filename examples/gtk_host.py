#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A GTK 3 program that shows PDF documents in one of its widgets through Folio's document server.

    examples/gtk_host.py [FILE.pdf]

The server draws the document into a window that it makes inside the widget's X window and follows
the widget's size by itself; the program only hands over the window id and asks for pages and zooms.
Ctrl+Q or closing the window ends the program, and with it the program's part in the server.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401 (GdkX11 gives windows get_xid)

import folio  # noqa: E402

BUTTON_WIDTH, BUTTON_HEIGHT = 90, 30


class Host(Gtk.Window):
    def __init__(self, path=None):
        super().__init__(title="Folio GTK host")
        self.set_default_size(640, 760)
        self.view = None
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        bar = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        # Buttons of one size in a row from the left edge: where each one is does not depend on
        # the theme's font.
        for text, handler in [("Open", self.choose), ("Previous", self.previous), ("Next", self.next),
                              ("Fit width", self.fit_width)]:
            button = Gtk.Button(label=text)
            button.set_size_request(BUTTON_WIDTH, BUTTON_HEIGHT)
            button.connect("clicked", lambda _button, handler=handler: handler())
            bar.pack_start(button, False, False, 0)
        self.label = Gtk.Label(label="")
        bar.pack_start(self.label, False, False, 12)
        box.pack_start(bar, False, False, 0)
        # The widget that the server shows the document in: it needs an X window of its own.
        self.area = Gtk.DrawingArea()
        box.pack_start(self.area, True, True, 0)
        self.add(box)
        self.connect("delete-event", lambda *_: self.quit())
        self.connect("key-press-event", self.key)
        self.server = folio.Server()
        if path:
            GLib.idle_add(self.open, path)

    def open(self, path):
        # The window id must name a window that the X server already has: ensure_native() makes
        # GDK create one for the widget, and sync() waits until the X server has made it.
        window = self.area.get_window()
        window.ensure_native()
        xid = window.get_xid()
        Gdk.Display.get_default().sync()
        try:
            view = self.server.open(path, xid)
        except folio.FolioError as error:
            dialog = Gtk.MessageDialog(transient_for=self, message_type=Gtk.MessageType.ERROR,
                                       buttons=Gtk.ButtonsType.OK, text=error.description)
            dialog.run()
            dialog.destroy()
            return False
        if self.view:
            self.view.close()
        self.view = view
        # The label follows the page whatever turns it: the buttons, or keys and wheel in the view.
        view.connect("PageChanged", lambda page, count: self.label.set_text("%d / %d" % (page + 1, count)))
        self.show_page()
        return False

    def choose(self):
        dialog = Gtk.FileChooserDialog(title="Open", parent=self, action=Gtk.FileChooserAction.OPEN)
        dialog.add_buttons("Cancel", Gtk.ResponseType.CANCEL, "Open", Gtk.ResponseType.OK)
        pdf = Gtk.FileFilter()
        pdf.set_name("PDF documents")
        pdf.add_pattern("*.[pP][dD][fF]")
        dialog.add_filter(pdf)
        path = dialog.get_filename() if dialog.run() == Gtk.ResponseType.OK else None
        dialog.destroy()
        if path:
            self.open(path)

    def previous(self):
        if self.view:
            self.view.previous()
            self.show_page()

    def next(self):
        if self.view:
            self.view.next()
            self.show_page()

    def fit_width(self):
        if self.view:
            self.view.zoom(folio.FIT_WIDTH)

    def show_page(self):
        self.label.set_text("%d / %d" % (self.view.page + 1, self.view.page_count))

    def key(self, _window, event):
        if event.state & Gdk.ModifierType.CONTROL_MASK and event.keyval in (Gdk.KEY_q, Gdk.KEY_Q):
            self.quit()
        return False

    def quit(self):
        # Closes this program's documents and lets the server end once no other client is left.
        self.server.close()
        Gtk.main_quit()
        return False


def main():
    # The server shows documents in X windows: on GTK's Wayland backend there are none to hand it.
    display = Gdk.Display.get_default()
    if not isinstance(display, GdkX11.X11Display):
        where = "no display" if display is None else "GTK's %s backend" % type(display).__name__
        sys.exit("%s: this host needs X window ids, and runs on %s. On a Wayland desktop run it through "
                 "XWayland: GDK_BACKEND=x11 %s" % (sys.argv[0], where, " ".join(sys.argv)))
    host = Host(sys.argv[1] if len(sys.argv) > 1 else None)
    host.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
