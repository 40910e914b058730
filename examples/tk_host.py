#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A Tk program that shows PDF documents in one of its frames through Folio's document server.

    examples/tk_host.py [FILE.pdf]

The server draws the document into a window that it makes inside the frame's X window and follows
the frame's size by itself; the program only hands over the window id and asks for pages and zooms.
Ctrl+Q or closing the window ends the program, and with it the program's part in the server.
"""
import os
import sys
import tkinter
from tkinter import filedialog, messagebox

from gi.repository import GLib

import folio

BUTTON_WIDTH, BUTTON_HEIGHT = 90, 30


class Host:
    def __init__(self, root, path=None):
        self.root = root
        self.view = None
        root.title("Folio Tk host")
        root.geometry("640x760")
        bar = tkinter.Frame(root)
        bar.pack(side="top", fill="x")
        # Buttons of one size in a row from the left edge: where each one is does not depend on
        # the font.
        for column, (text, command) in enumerate([("Open", self.choose), ("Previous", self.previous),
                                                   ("Next", self.next), ("Fit width", self.fit_width)]):
            bar.columnconfigure(column, minsize=BUTTON_WIDTH)
            tkinter.Button(bar, text=text, command=command, padx=0, pady=0).grid(row=0, column=column, sticky="nsew")
        bar.rowconfigure(0, minsize=BUTTON_HEIGHT)
        self.label = tkinter.Label(bar, text="")
        self.label.grid(row=0, column=4, padx=12)
        # The frame that the server shows the document in; grey until a document is shown.
        self.frame = tkinter.Frame(root, background="#6b6b6b")
        self.frame.pack(side="top", fill="both", expand=True)
        root.protocol("WM_DELETE_WINDOW", self.quit)
        root.bind_all("<Control-q>", lambda event: self.quit())
        self.server = folio.Server()
        self.deliver_signals()
        if path:
            root.after_idle(lambda: self.open(path))

    def deliver_signals(self):
        # Tk runs no GLib main loop, which the module's signals come through: it is run from here.
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        self.root.after(20, self.deliver_signals)

    def open(self, path):
        # The window id must name a window that the X server already has: Tk creates the frame's
        # window when it is first asked for its id, and update() sends that request out.
        window = self.frame.winfo_id()
        self.root.update()
        try:
            view = self.server.open(path, window)
        except folio.FolioError as error:
            messagebox.showerror("Folio Tk host", error.description)
            return
        if self.view:
            self.view.close()
        self.view = view
        # The label follows the page whatever turns it: the buttons, or keys and wheel in the view.
        view.connect("PageChanged", lambda page, count: self.label.configure(text="%d / %d" % (page + 1, count)))
        self.show_page()

    def choose(self):
        path = filedialog.askopenfilename(filetypes=[("PDF documents", "*.pdf *.PDF")])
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
        self.label.configure(text="%d / %d" % (self.view.page + 1, self.view.page_count))

    def quit(self):
        # Closes this program's documents and lets the server end once no other client is left.
        self.server.close()
        self.root.destroy()


def main():
    try:
        root = tkinter.Tk()
    except tkinter.TclError as error:
        # Tk talks X only: on a Wayland desktop that is XWayland's display.
        if os.environ.get("WAYLAND_DISPLAY"):
            sys.exit("%s: %s. Tk runs on X, and on a Wayland desktop through XWayland: turn it on and run "
                     "this where DISPLAY is set" % (sys.argv[0], error))
        raise
    Host(root, sys.argv[1] if len(sys.argv) > 1 else None)
    root.mainloop()


if __name__ == "__main__":
    main()
