# SPDX-License-Identifier: AGPL-3.0-or-later
"""Folio's document server from Python: show a PDF inside any X window of your program, page it,
zoom it and print it.

    import folio
    with folio.Server() as server:              # attaches to a running server, else starts one
        view = server.open("~/paper.pdf", xid)  # xid: an X window that exists on the X server
        view.goto(3)                            # pages are 0-based, as on the bus
        view.zoom(folio.FIT_WIDTH)
        view.print()

A Server holds one private connection to the session bus for its whole life; every object the
server hands out lives as long as that connection holds it, and the module gives each one back
(Folio.COM.Unknown.Release) when its Python object goes or the Server closes. A failed call raises
FolioError, which carries the failure's HRESULT, its D-Bus error name and its description. The
descriptions come in the language of LC_ALL, LC_MESSAGES or LANG (Japanese for ja*, else English).

The module talks D-Bus through GLib's Gio (python3-gi), because its message-level calls send exactly
the wire types that the server declares and hand back error replies whole; doc/automation.md in
Folio's sources describes the interface that it drives.
"""

import atexit
import json
import operator
import os
import threading
import urllib.parse
import weakref

from gi.repository import Gio, GLib

__all__ = ["Server", "View", "Document", "Page", "FolioError", "ACTUAL_SIZE", "FIT_PAGE", "FIT_WIDTH", "FIT_HEIGHT",
           "FIT_VISIBLE_WIDTH", "SINGLE_PAGE", "CONTINUOUS", "absolute_path"]

# Zoom types of ZoomTo and OpenInWindowEx.
ACTUAL_SIZE = 0  # a percentage of the page's actual size; 100 is its physical size on the screen
FIT_PAGE = 1
FIT_WIDTH = 2
FIT_HEIGHT = 3
FIT_VISIBLE_WIDTH = 4

# View modes of SetViewMode.
SINGLE_PAGE = 1  # one page at a time, turned at its edge (the default)
CONTINUOUS = 2  # the pages one under the other, scrolled through

# The server's classes: their class identifiers and the interface that each answers.
_CLASSES = {
    "App": ("{85DE1C45-2C66-101B-B02E-04021C009402}", "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}"),
    "AVDoc": ("{72498821-3203-101B-B02E-04021C009402}", "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}"),
    "PDDoc": ("{FF76CB60-2E68-101B-B02E-04021C009402}", "{9B4CD3E7-4981-101B-9CA8-9240CE2738AE}"),
    "PageView": ("{E0E2408B-F751-4C49-8543-A11266600EB6}", "{9B4CD3E9-4981-101B-9CA8-9240CE2738AE}"),
    "Rect": ("{F4B7874A-161F-4D67-9DFC-6072DEC0B982}", "{24DCB55C-B62A-4715-B733-DEE091591CCB}"),
}
_PDPAGE = "Folio.CFolioPDPage"
_APP, _AVDOC, _PDDOC, _PAGEVIEW = "Folio.CFolioApp", "Folio.CFolioAVDoc", "Folio.CFolioPDDoc", "Folio.CFolioAVPageView"
_RECT, _TEXTSELECT = "Folio.CFolioRect", "Folio.CFolioTextSelect"
_HRESULT_PREFIX = "Folio.COM.HResult.h"
# nType bits of Save (Imports/Folio_Codes.h).
_SAVE_FULL, _SAVE_COPY, _SAVE_OVERWRITE, _SAVE_DECRYPT = 0x01, 0x02, 0x10, 0x20
_ERROR_INFO = "Folio.COM.ErrorInfo"
_TIMEOUT_MS = 30000


def _token(clsid):
    return "CLSID_" + clsid.strip("{}").replace("-", "_")


def _class_name(kind):
    return "Folio.Class." + _token(_CLASSES[kind][0])


def _class_path(kind):
    return "/Folio/Class/" + _token(_CLASSES[kind][0])


def _language():
    for name in ("LC_ALL", "LC_MESSAGES", "LANG"):
        if os.environ.get(name):
            return os.environ[name]
    return ""


def _japanese():
    return _language().startswith("ja")


# What the module answers for a View that can no longer speak for a document, in the caller's
# language: closed (by this program, its host window going, or another client), or given back.
_NO_DOCUMENT = 0x80040205
_VIEW_CLOSED = ("The view is closed: it shows no document any more.",
                "ビューは閉じられています。文書はもう表示されていません。")
_VIEW_RELEASED = ("This View has given its objects back to the server: ask server.views() for the view again.",
                  "この View はオブジェクトをサーバーに返しました。server.views() でビューを取り直してください。")


def _closed_error(words):
    return FolioError(_NO_DOCUMENT, "Folio.Error.NoDocument", words[1] if _japanese() else words[0])


def absolute_path(path):
    """The absolute path of `path`: a file:// URI becomes its path, ~ the home folder, and a
    relative path is taken from the current folder, since the server's is not the caller's."""
    # A path of bytes is in the file system's encoding, as os gives them.
    path = os.fsdecode(os.fspath(path))
    if path.startswith("file:"):
        uri = urllib.parse.urlsplit(path)
        if uri.netloc not in ("", "localhost"):
            raise ValueError("not a local file: " + path)
        path = urllib.parse.unquote(uri.path)
    # The bus's strings end at a NUL, so such a path would reach the server as a shorter one
    # (file:///tmp/b.pdf%00.txt as /tmp/b.pdf) and open another file.
    if "\0" in path:
        raise ValueError("a path with a NUL character in it: " + repr(path))
    # The bus carries UTF-8 text only: a name that is not (its bytes decoded with surrogate escapes,
    # or a lone surrogate) cannot reach the server as the file it names.
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("a path that is not UTF-8 text, which the bus cannot carry: " + repr(path)) from None
    return os.path.abspath(os.path.expanduser(path))


# The integers that the bus's wire types carry.
_RANGES = {"i": (-2**31, 2**31 - 1), "n": (-2**15, 2**15 - 1)}


def _integer(value, signature, what):
    """`value` as the integer of wire type `signature` (i: 32 bits, n: 16 bits): a TypeError for
    anything that is not an integer (1.5 is no page), a ValueError for one the type cannot hold."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__)) from None
    low, high = _RANGES[signature]
    if not low <= number <= high:
        raise ValueError("%s %d is out of range (%d to %d)" % (what, number, low, high))
    return number


# What a program on a toolkit backend without X window ids (GTK or Qt on Wayland) is told to do.
_NO_X_IDS = ("; a toolkit that runs on Wayland has no X window ids: run the program on X, under a Wayland "
             "desktop through XWayland (GTK: GDK_BACKEND=x11, Qt: QT_QPA_PLATFORM=xcb)")
_WAYLAND_WITHOUT_X = ("There is no X display (DISPLAY is not set) in this Wayland session: Folio shows documents "
                      "in X windows, through XWayland on a Wayland desktop. Turn XWayland on and run the program "
                      "where DISPLAY is set, on X (GTK: GDK_BACKEND=x11, Qt: QT_QPA_PLATFORM=xcb).",
                      "この Wayland セッションには X ディスプレイがありません (DISPLAY が設定されていません)。Folio は文書を "
                      "X のウィンドウに表示します。Wayland のデスクトップでは XWayland を通して表示するので、XWayland を "
                      "有効にし、DISPLAY が設定された環境でプログラムを X で実行してください (GTK: GDK_BACKEND=x11、"
                      "Qt: QT_QPA_PLATFORM=xcb)。")


def _window_id(window):
    """An X window id, 32 bits without sign, as the bus's signed 32-bit integer carries it."""
    try:
        number = operator.index(window)
    except TypeError:
        raise TypeError("the window must be an integer X window id, not %s%s" % (type(window).__name__, _NO_X_IDS)) from None
    if not 0 <= number <= 0xFFFFFFFF:
        raise ValueError("the window %d is not an X window id (0 to 0xFFFFFFFF)" % number)
    return number - 2**32 if number > 0x7FFFFFFF else number


# The bus's errors that say that the server has gone (ended, or its connection lost).
_GONE = {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
         "org.freedesktop.DBus.Error.Disconnected"}


class FolioError(Exception):
    """A failed call: `hresult` (an unsigned 32-bit code, None for a failure of the bus itself),
    `name` (the D-Bus error name) and `description` (the server's words)."""

    def __init__(self, hresult, name, description):
        super().__init__(description or name)
        self.hresult = hresult
        self.name = name
        self.description = description

    def __str__(self):
        code = "" if self.hresult is None else " (0x%08X)" % self.hresult
        return "%s%s: %s" % (self.name, code, self.description)


class _Object:
    """One reference that the caller's connection holds on a server object."""

    def __init__(self, server, path, interface):
        self.server, self.path, self.interface = server, path, interface
        self._finalizer = weakref.finalize(self, _release, server._bus, server._peer, path)

    def call(self, method, signature="", args=(), interface=None):
        return self.server._call(self.server._peer, self.path, interface or self.interface, method, signature, args)

    def release(self):
        self._finalizer()


def _release(bus, peer, path):
    if bus.is_closed():
        return
    message = Gio.DBusMessage.new_method_call(peer, path, "Folio.COM.Unknown", "Release")
    message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
    try:
        bus.send_message(message, Gio.DBusSendMessageFlags.NONE)
    except GLib.Error:
        pass


class View:
    """A document shown in a window: its document view, page view and document objects."""

    def __init__(self, server, avdoc):
        self.server = server
        self._avdoc = avdoc
        self._pageview = None
        self._pddoc = None
        self._ended = None  # why this View speaks for nothing any more: _VIEW_CLOSED or _VIEW_RELEASED

    def _live(self):
        if self._ended is not None:
            raise _closed_error(self._ended)
        return self._avdoc

    def _counted(self, value):
        # The server answers -1 for the page and the page count of a view that has closed since.
        if value < 0:
            raise _closed_error(_VIEW_CLOSED)
        return value

    def _page_view(self):
        self._live()
        if self._pageview is None:
            self._pageview = self.server._object(self._avdoc.call("GetAVPageView")[0], _PAGEVIEW)
        return self._pageview

    def _document(self):
        self._live()
        if self._pddoc is None:
            self._pddoc = self.server._object(self._avdoc.call("GetPDDoc")[0], _PDDOC)
        return self._pddoc

    @property
    def page(self):
        """The page on show, 0-based."""
        return self._counted(self._page_view().call("GetPageNum")[0])

    @property
    def page_count(self):
        return self._counted(self._document().call("GetNumPages")[0])

    @property
    def file_name(self):
        return self._document().call("GetFileName")[0]

    @property
    def title(self):
        return self._live().call("GetTitle")[0]

    @property
    def zoom_percent(self):
        """The scale on show, in percent (for a fit type, the scale it gives now)."""
        return self._page_view().call("GetZoom")[0]

    @property
    def zoom_type(self):
        return self._page_view().call("GetZoomType")[0]

    @property
    def view_mode(self):
        """How the view shows the document: SINGLE_PAGE (the default) or CONTINUOUS, the pages one
        under the other, scrolled through without turning. Setting it keeps the page on show."""
        return self._live().call("GetViewMode")[0]

    @view_mode.setter
    def view_mode(self, mode):
        self._live().call("SetViewMode", "i", (_integer(mode, "i", "the view mode"),))

    @property
    def is_open(self):
        """Whether the view shows its document still; False, without a call, once closed or released."""
        return self._ended is None and self._avdoc.call("IsValid")[0] != 0

    def find(self, text, case=False, whole_words=False, from_start=False):
        """Looks for `text` after the selection (from the page on show's start with `from_start`),
        once round the document; selects and shows the first hit and returns True, else False."""
        return self._avdoc.call("FindText", "siii", (str(text), int(bool(case)), int(bool(whole_words)),
                                                     int(bool(from_start))))[0] != 0

    @property
    def selection_text(self):
        """The text selected in the view now (by the user or a call); "" when nothing is."""
        path = self._avdoc.call("GetTextSelect")[0]
        if path == "/":
            return ""
        select = self.server._object(path, _TEXTSELECT)
        try:
            return select.call("GetText")[0]
        finally:
            select.release()

    def clear_selection(self):
        return self._avdoc.call("ClearSelection")[0] != 0

    def page_text(self, page, rect=None):
        """The shown document's text of a page: Document.page_text()."""
        return self.document.page_text(page, rect)

    def page_text_boxes(self, page, rect=None):
        """The shown document's line boxes of a page: Document.page_text_boxes()."""
        return self.document.page_text_boxes(page, rect)

    def goto(self, page):
        """Shows the 0-based `page`; False (and no change) outside the document."""
        return self._page_view().call("GoTo_", "i", (_integer(page, "i", "the page"),))[0] != 0

    def next(self):
        return self.goto(self.page + 1)

    def previous(self):
        return self.goto(self.page - 1)

    def zoom(self, kind, percent=100):
        """Sets the zoom: ACTUAL_SIZE at `percent` (1 to 6400), or one of the fit types."""
        return self._page_view().call("ZoomTo", "nn", (_integer(kind, "n", "the zoom type"),
                                                       _integer(percent, "n", "the percentage")))[0] != 0

    def outline(self):
        """The shown document's outline: Document.outline()."""
        return self.document.outline()

    def render_page(self, page, width, path):
        """The shown document's page as a PNG file: Document.render_page()."""
        return self.document.render_page(page, width, path)

    def print(self, first=0, last=None):
        """Prints pages `first` to `last` (0-based, inclusive; all by default) on the default
        printer, without a dialog. Returns once the printing system has the whole job."""
        first = _integer(first, "i", "the first page")
        last = self.page_count - 1 if last is None else _integer(last, "i", "the last page")
        return self._live().call("PrintPagesSilentEx", "iiiiiiiii", (first, last, 3, 1, 0, 0, 0, 0, -3))[0] != 0

    def connect(self, signal, callback):
        """Calls callback(*arguments) whenever the view sends `signal`: PageChanged(page, count),
        ZoomChanged(type, percent), Reloaded(count), DocumentChanged(count), Closed(reason), LinkActivated(uri) or
        SelectionChanged(page, length), whatever made the change (the
        user's keys in the view too). The calls come from GLib's main loop (a GTK program's own;
        another program iterates GLib.MainContext.default()). Returns a handle for disconnect()."""

        def deliver(_connection, _sender, _path, _interface, _name, arguments):
            callback(*arguments.unpack())

        return self.server._bus.signal_subscribe(self.server._peer, _AVDOC, signal, self._live().path, None,
                                                 Gio.DBusSignalFlags.NONE, deliver)

    def disconnect(self, handle):
        self.server._bus.signal_unsubscribe(handle)

    @property
    def document(self):
        """The Document on show, for changing and saving it."""
        return Document(self.server, self._document())

    def close(self):
        """Closes the document and its window, and gives back this view's objects. From then on
        is_open is False and the rest raises FolioError; closing again does nothing."""
        if self._ended is not None:
            return
        try:
            self._avdoc.call("Close", "i", (1,))
        finally:
            self._give_back(_VIEW_CLOSED)

    def release(self):
        """Gives back this view's objects without closing the document (another client's view stays)."""
        if self._ended is None:
            self._give_back(_VIEW_RELEASED)

    def _give_back(self, why):
        for held in (self._pageview, self._pddoc, self._avdoc):
            if held is not None:
                held.release()
        self._pageview = self._pddoc = None
        self._ended = why


class Document:
    """A document's pages and information, changed in memory and saved: the document a view shows
    (View.document; every change shows in the view at once) or one opened or made without a view
    (Server.document, Server.new_document). Pages are 0-based."""

    def __init__(self, server, pddoc):
        self.server = server
        self._pddoc = pddoc

    @property
    def page_count(self):
        return self._pddoc.call("GetNumPages")[0]

    def outline(self):
        """The document's outline (bookmarks), in order: a list of dicts with "title", "level" (1
        at the top), "page" (0-based; -1 for an entry that leads outside the document, which then
        has its "uri"). Empty without an outline."""
        return json.loads(self._pddoc.call("GetOutline")[0])

    def render_page(self, page, width, path):
        """Draws the 0-based `page` `width` pixels wide (1 to 16384) into the PNG file `path`
        (made absolute here), which holds the whole picture or what it held before. Raises
        FolioError when the page, the width or the file will not do."""
        return self._pddoc.call("RenderPageToPNG", "iis", (_integer(page, "i", "the page"),
                                                           _integer(width, "i", "the width"),
                                                           absolute_path(path)))[0] != 0

    def page_text(self, page, rect=None):
        """The text of the 0-based `page` as UTF-8 text in reading order (a line break between lines,
        an empty line between blocks); with `rect`, a (left, top, right, bottom) tuple in points from
        the page's top left corner, only the characters whose middle is inside it."""
        return self._text_select(page, rect)[0]

    def page_text_boxes(self, page, rect=None):
        """The same text's line boxes, (left, top, right, bottom) in whole points."""
        return self._text_select(page, rect)[1]

    def _text_select(self, page, rect):
        box = "/"
        made = None
        if rect is not None:
            made = self.server._create("Rect")
            for side, value in zip(("Left", "Top", "Right", "Bottom"), rect):
                made.call("Set" + side, "i", (_integer(value, "i", "a side of the rectangle"),))
            box = made.path
        try:
            select = self.server._object(self._pddoc.call("CreateTextSelect", "io",
                                                          (_integer(page, "i", "the page"), box))[0], _TEXTSELECT)
        finally:
            if made is not None:
                made.release()
        try:
            text = select.call("GetText")[0]
            boxes = []
            for i in range(select.call("GetNumBoxes")[0]):
                rect_object = self.server._object(select.call("GetBox", "i", (i,))[0], _RECT)
                boxes.append(tuple(rect_object.call("Get" + side)[0] for side in ("Left", "Top", "Right", "Bottom")))
                rect_object.release()
            return text, boxes
        finally:
            select.release()

    @property
    def file_name(self):
        return self._pddoc.call("GetFileName")[0]

    @property
    def changed(self):
        """Whether the document was changed since it was read or last saved."""
        return bool(self._pddoc.call("GetFlags")[0] & 1)

    @property
    def permanent_id(self):
        """The first half of the file identifier, in hexadecimal: the same for every version."""
        return self._pddoc.call("GetPermanentID")[0]

    @property
    def instance_id(self):
        """The second half, new with each save."""
        return self._pddoc.call("GetInstanceID")[0]

    def info(self, key, value=None):
        """The information entry `key` (Title, Author, ...); with `value`, sets it (any Unicode; an
        empty value removes it)."""
        if value is None:
            return self._pddoc.call("GetInfo", "s", (key,))[0]
        return self._pddoc.call("SetInfo", "ss", (key, value))[0] != 0

    def delete_pages(self, first, last=None):
        """Deletes pages `first` to `last` (inclusive; `first` alone by default)."""
        return self._pddoc.call("DeletePages", "ii", (first, first if last is None else last))[0] != 0

    def insert_pages(self, after, source, first=0, count=None, bookmarks=True):
        """Places `count` pages of the Document `source` (all from `first` on by default) after page
        `after` (-1: before the first), with their outline entries when `bookmarks`."""
        if count is None:
            count = source.page_count - first
        return self._pddoc.call("InsertPages", "ioiii", (after, source._pddoc.path, first, count, int(bookmarks)))[0] != 0

    def replace_pages(self, start, source, first=0, count=1, keep_notes=False):
        """Replaces pages `start` to `start + count - 1` by `count` pages of `source` from `first` on;
        with `keep_notes`, the text annotations (notes) of the pages replaced stay, on the new ones."""
        return self._pddoc.call("ReplacePages", "ioiii", (start, source._pddoc.path, first, count, 1 if keep_notes else 0))[0] != 0

    def move_page(self, page, after):
        """Moves `page` after page `after` (-1: before the first)."""
        return self._pddoc.call("MovePage", "ii", (after, page))[0] != 0

    def crop(self, first, last, left, top, right, bottom, pages="all"):
        """Sets the crop box of pages `first` to `last` to the rectangle from (`left`, `top`) to
        (`right`, `bottom`), in points from the top left corner of the page as shown; `pages` "all",
        "odd" or "even" (counted from 1)."""
        rect = self.server._create("Rect")
        try:
            for side, value in (("Left", left), ("Top", top), ("Right", right), ("Bottom", bottom)):
                rect.call("Set" + side, "i", (value,))
            parity = {"all": 0, "odd": 1, "even": 2}[pages]
            return self._pddoc.call("CropPages", "iino", (first, last, parity, rect.path))[0] != 0
        finally:
            rect.release()

    def page(self, number):
        """A Page: the 0-based page `number`'s size and rotation."""
        return Page(self.server, self.server._object(self._pddoc.call("AcquirePage", "i", (number,))[0], _PDPAGE))

    def save(self, path="", full=False, copy=False, overwrite=False, decrypt=False):
        """Saves to `path` (the document's own file by default). The file is replaced whole or not
        at all; without `full`, only the changes are appended where the document allows it. `copy`
        leaves the document the file it was; `overwrite` replaces its own file also when somebody
        else changed it since it was read; `decrypt` writes it without its encryption."""
        kind = (_SAVE_FULL if full else 0) | (_SAVE_COPY if copy else 0) | (_SAVE_OVERWRITE if overwrite else 0) \
            | (_SAVE_DECRYPT if decrypt else 0)
        return self._pddoc.call("Save", "ns", (kind, absolute_path(path) if path else ""))[0] != 0

    def close(self):
        """Closes the document (and the view that shows it) and gives back the object."""
        try:
            self._pddoc.call("Close")
        finally:
            self.release()

    def release(self):
        self._pddoc.release()


class Page:
    """One page of a Document (Document.page): its size as shown and its rotation."""

    def __init__(self, server, pdpage):
        self.server = server
        self._pdpage = pdpage

    @property
    def number(self):
        return self._pdpage.call("GetNumber")[0]

    @property
    def size(self):
        """(width, height) in points, as the page is shown."""
        rect = self.server._object(self._pdpage.call("GetSize")[0], _RECT)
        try:
            return rect.call("GetRight")[0], rect.call("GetBottom")[0]
        finally:
            rect.release()

    @property
    def rotation(self):
        return self._pdpage.call("GetRotate")[0]

    def rotate(self, degrees):
        """Sets the page's rotation: 0, 90, 180 or 270."""
        return self._pdpage.call("SetRotate", "n", (degrees,))[0] != 0

    def release(self):
        self._pdpage.release()


# Servers still connected. A program that never closes its Server ends with the connection still
# open: GLib's worker thread would call into the module's filter while the interpreter is being torn
# down, so the connections are closed before that (leaving the bus closes the program's views).
_connected = weakref.WeakSet()


@atexit.register
def _disconnect_all():
    for server in list(_connected):
        server._disconnect()


class Server:
    """The document server, reached through one connection of this object's own.

    start=True attaches to a running server or has the session bus start one; start=False only
    attaches, and raises FolioError when no server runs. `address` is a bus address (the session
    bus by default)."""

    def __init__(self, start=True, address=None):
        if address is None:
            address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self._bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self._bus.set_exit_on_close(False)
        self._infos = {}
        self._infos_lock = threading.Lock()
        self._filter = self._bus.add_filter(self._note_error_info)
        self._peer = None
        self._app = None
        _connected.add(self)
        try:
            self._app = self._attach() or (self._create("App") if start else None)
            if self._app is None:
                raise FolioError(0x800401E3, "Folio.COM.HResult.h800401E3", "no document server is running")
        except BaseException:
            self._disconnect()
            raise

    # --- The caller's calls -----------------------------------------------------------------

    def open(self, path, window, page=0, zoom=FIT_PAGE, percent=100):
        """Shows the PDF at `path` (relative, ~ and file:// accepted) in a new view inside the X
        window `window` (an int window id that exists on the X server now: flush or sync your
        toolkit first) and returns its View."""
        if not os.environ.get("DISPLAY") and os.environ.get("WAYLAND_DISPLAY"):
            raise FolioError(0x8004020A, "Folio.Error.NoDisplay", _WAYLAND_WITHOUT_X[1 if _japanese() else 0])
        arguments = (absolute_path(path), _window_id(window), 0, 0, _integer(page, "i", "the page"), 0,
                     _integer(zoom, "n", "the zoom type"), _integer(percent, "n", "the percentage"), -1, -1)
        avdoc = self._create("AVDoc")
        try:
            avdoc.call("OpenInWindowEx", "siiiinninn", arguments)
        except BaseException:
            avdoc.release()
            raise
        return View(self, avdoc)

    def document(self, path):
        """Opens the PDF at `path` without a view, as a Document (to take pages from, say)."""
        pddoc = self._create("PDDoc")
        try:
            pddoc.call("Open", "s", (absolute_path(path),))
        except BaseException:
            pddoc.release()
            raise
        return Document(self, pddoc)

    def new_document(self):
        """A new Document without pages, to insert pages into and save."""
        pddoc = self._create("PDDoc")
        try:
            pddoc.call("Create1")
        except BaseException:
            pddoc.release()
            raise
        return Document(self, pddoc)

    def views(self):
        """Every view with a document open, the caller's own first, then other clients' (a
        viewer's): each a View that this connection may drive."""
        found = []
        for index in range(self._app.call("GetNumAVDocs")[0]):
            path = self._app.call("GetAVDoc", "i", (index,))[0]
            if path != "/":
                found.append(View(self, self._object(path, _AVDOC)))
        return found

    def connect_gone(self, callback):
        """Calls callback() once when the server this object talks to has gone from the bus: it
        ended, crashed or was killed (a killed server sends nothing of its own, and its views have
        vanished with it). The call comes from GLib's main loop, as view signals do; if the server
        has gone already, at the loop's next turn. Returns a handle for disconnect(). Objects of a
        server that has gone are gone for good: make a new Server, which starts a new one."""
        peer = self._peer
        told = []

        def gone(*_arguments):
            if not told:
                told.append(True)
                callback()
            return False

        def owner_changed(_connection, _sender, _path, _interface, _name, arguments):
            if arguments[0] == peer and arguments[2] == "":
                gone()

        handle = self._bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                            "/org/freedesktop/DBus", peer, Gio.DBusSignalFlags.NONE, owner_changed)
        # Asked after subscribing, so that a server that goes in between is not missed.
        try:
            there = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", "s", (peer,))[0]
        except FolioError:
            there = False
        if not there:
            GLib.idle_add(gone)
        return handle

    def disconnect(self, handle):
        """Stops the calls of a connect_gone() handle."""
        self._bus.signal_unsubscribe(handle)

    def close(self):
        """Closes this connection's documents, tells the server that this client is done (it ends
        when no other client is left) and closes the connection. A server that has gone has closed
        everything already: the connection is closed without a word."""
        if self._bus.is_closed():
            return
        try:
            self._app.call("CloseAllDocs")
            self._app.call("Exit")
        except FolioError as e:
            # The connection may also have closed under the calls (seen once in seven runs of the
            # server's kill): the bus has then let go of everything this client held.
            if (e.hresult is not None or e.name not in _GONE) and not self._bus.is_closed():
                raise
        finally:
            self._disconnect()

    def _disconnect(self):
        _connected.discard(self)
        if not self._bus.is_closed():
            self._bus.remove_filter(self._filter)
            self._bus.close_sync(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- The wire ---------------------------------------------------------------------------

    def _client(self):
        told = {name: os.environ[name] for name in ("DISPLAY", "XAUTHORITY") if os.environ.get(name)}
        told["LANG"] = _language()
        told["ERRORINFO"] = "1"
        return told

    def _attach(self):
        # Asking the bus who owns the name starts nothing.
        try:
            owner = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", "s", (_class_name("App"),))[0]
        except FolioError:
            return None
        self._peer = owner
        try:
            path = self._call(owner, _class_path("App"), "Folio.COM.ClassObject", "GetActiveObject", "a{ss}",
                              (self._client(),))[0]
        except FolioError:
            return None
        return self._object(path, _APP)

    def _create(self, kind):
        # The first creation goes to the class's well-known name, which the bus starts the server
        # for; objects are then called on the server's unique name, so that a call to a server that
        # has gone fails instead of starting a new one that does not know the object.
        clsid, iid = _CLASSES[kind]
        destination = self._peer or _class_name(kind)
        path, sender = self._call(destination, _class_path(kind), "Folio.COM.ClassObject", "CreateInstance",
                                  "sa{ss}", (iid, self._client()), with_sender=True)
        self._peer = sender
        return self._object(path[0], {"App": _APP, "AVDoc": _AVDOC, "PDDoc": _PDDOC, "PageView": _PAGEVIEW,
                                      "Rect": _RECT}[kind])

    def _object(self, path, interface):
        return _Object(self, path, interface)

    def _note_error_info(self, connection, message, incoming):
        # The server's runtime sends the rest of a failure's error info (its HRESULT among it) just
        # before the error reply; the filter runs on GLib's worker thread, in the order messages come.
        if incoming and message.get_message_type() == Gio.DBusMessageType.SIGNAL \
                and message.get_interface() == "Folio.COM" and message.get_member() == "ErrorInfo":
            body = message.get_body()
            if body is not None and body.get_type_string().startswith("(u"):
                with self._infos_lock:
                    self._infos[(message.get_sender(), body[0])] = body.unpack()
            return None
        return message

    def _call(self, destination, path, interface, method, signature="", args=(), with_sender=False):
        message = Gio.DBusMessage.new_method_call(destination, path, interface, method)
        if signature:
            message.set_body(GLib.Variant("(" + signature + ")", tuple(args)))
        try:
            reply, serial = self._bus.send_message_with_reply_sync(message, Gio.DBusSendMessageFlags.NONE,
                                                                   _TIMEOUT_MS, None)
        except GLib.Error as e:
            name = Gio.DBusError.get_remote_error(e) or "org.gtk.GDBus.Error"
            raise FolioError(None, name, e.message.removeprefix("GDBus.Error:%s: " % name)) from None
        if reply.get_message_type() == Gio.DBusMessageType.ERROR:
            raise self._error(reply, serial)
        body = reply.get_body()
        values = body.unpack() if body is not None else ()
        return (values, reply.get_sender()) if with_sender else values

    def _error(self, reply, serial):
        name = reply.get_error_name() or ""
        body = reply.get_body()
        description = ""
        if body is not None and body.n_children() > 0 and body.get_child_value(0).get_type_string() == "s":
            description = body.get_child_value(0).get_string()
        with self._infos_lock:
            info = self._infos.pop((reply.get_sender(), serial), None)
        hresult = None
        if info is not None:
            hresult = info[1]
        elif name.startswith(_HRESULT_PREFIX):
            try:
                hresult = int(name[len(_HRESULT_PREFIX):], 16)
            except ValueError:
                pass
        return FolioError(hresult, name, description)
