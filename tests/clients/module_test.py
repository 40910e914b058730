# SPDX-License-Identifier: AGPL-3.0-or-later
"""The Python module folio against the real server on the private bus and display."""
import os
import signal
import subprocess
import sys
import time
import unittest

import clienttest
import folio
from gi.repository import Gio


def exported_objects():
    """How many objects the server has on the bus, for all its clients."""
    bus = clienttest.session_bus()
    owner = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          clienttest.GLib.Variant("(s)", (clienttest.APP_CLASS_NAME,)), None,
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    return len(Gio.DBusNodeInfo.new_for_xml(_introspect(bus, owner, "/Folio/Object")).nodes)


def _introspect(bus, owner, path):
    return bus.call_sync(owner, path, "org.freedesktop.DBus.Introspectable", "Introspect", None, None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]


def _write_noted_pdf(path):
    """A one-page document with a note on its page."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots [4 0 R] >>",
               "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (A note) /P 3 0 R >>"]
    data, offsets = b"%PDF-1.7\n", []
    for number, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += b"%d 0 obj\n%s\nendobj\n" % (number, body.encode())
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    data += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as out:
        out.write(data)
    return path


def _annotation_subtypes(path, page):
    """The subtypes of the annotations of a page of a file, as qpdf reads them."""
    import json
    read = json.loads(subprocess.run(["qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf", path],
                                     check=True, capture_output=True, text=True).stdout)
    objects = read["qpdf"][1]
    page_dict = objects["obj:" + read["pages"][page]["object"]]["value"]
    return [objects["obj:" + ref]["value"]["/Subtype"] for ref in page_dict.get("/Annots", [])]


class Module(clienttest.DocumentInAWindow):
    def test_opens_pages_zooms_prints_and_closes(self):
        view = self.server.open(self.five, self.window, page=1)
        self.assertEqual((view.page, view.page_count, view.title, view.file_name), (1, 5, "Five", self.five))
        self.assertTrue(view.next())
        self.assertTrue(view.goto(4))
        self.assertFalse(view.next(), "past the last page")
        self.assertFalse(view.goto(-1))
        self.assertEqual(view.page, 4)
        self.assertTrue(view.previous())
        self.assertEqual(view.page, 3)
        self.assertTrue(view.zoom(folio.ACTUAL_SIZE, 250))
        self.assertEqual((view.zoom_type, view.zoom_percent), (folio.ACTUAL_SIZE, 250))
        self.assertFalse(view.zoom(folio.ACTUAL_SIZE, 7000), "a scale out of range is declined")
        self.assertTrue(view.zoom(folio.FIT_WIDTH))
        self.assertEqual(view.zoom_type, folio.FIT_WIDTH)
        self.assertTrue(view.print(1, 2))
        # The view mode: single pages by default, the pages one under the other on request, the page
        # on show kept; an unknown mode is refused by name.
        self.assertEqual(view.view_mode, folio.SINGLE_PAGE)
        view.view_mode = folio.CONTINUOUS
        self.assertEqual((view.view_mode, view.page), (folio.CONTINUOUS, 3))
        with self.assertRaises(folio.FolioError) as refused:
            view.view_mode = 5
        self.assertEqual(refused.exception.name, "Folio.Error.PageArgument")
        view.view_mode = folio.SINGLE_PAGE
        self.assertEqual((view.view_mode, view.page), (folio.SINGLE_PAGE, 3))
        self.assertEqual([v.file_name for v in self.server.views()], [self.five])
        view.close()
        self.assertEqual(self.server.views(), [])
        self.assertEqual(clienttest.view_windows(), [])

    def test_the_outline_comes_in_order_and_a_page_is_drawn_into_a_png_file(self):
        view = self.server.open(clienttest.fixture(self.folder, "navigation.pdf", kind="navigation"), self.window)
        outline = view.outline()
        self.assertEqual([(e["level"], e["page"], e["title"]) for e in outline],
                         [(1, 0, "Part One"), (2, 1, "Chapter 1"), (3, 2, "Section 1.1"), (2, 4, "Chapter 2"),
                          (1, 5, "Part Two"), (2, -1, "Elsewhere")])
        self.assertEqual(outline[-1]["uri"], "https://example.org/elsewhere")
        picture = os.path.join(self.folder, "thumb.png")
        self.assertTrue(view.render_page(0, 120, picture))
        with open(picture, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (120, 160))
        with self.assertRaises(folio.FolioError) as failed:
            view.render_page(6, 120, picture)
        self.assertEqual(failed.exception.name, "Folio.Error.BadPage")
        # A document opened without a view answers the same.
        doc = self.server.document(view.file_name)
        self.assertEqual(doc.outline(), outline)
        self.assertTrue(doc.render_page(5, 70, picture))
        with open(picture, "rb") as f:
            head = f.read(24)
        self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (70, 50))

    def test_the_text_of_a_page_and_of_a_part_of_it(self):
        sampler = clienttest.fixture(self.folder, "sampler.pdf", kind="text-sampler")
        view = self.server.open(sampler, self.window)
        self.assertEqual(view.page_text(1), "日本語の文書を検索する")
        self.assertEqual(view.page_text(4), "", "a page without text")
        self.assertEqual(view.page_text(2, (330, 80, 595, 150)), "Right column one\nRight column two\nRight column three")
        boxes = view.page_text_boxes(2, (330, 80, 595, 150))
        self.assertEqual(len(boxes), 3)
        self.assertTrue(all(330 <= left < right and 80 <= top < bottom <= 160 for left, top, right, bottom in boxes), boxes)
        # A search selects its hit, which the view then hands back; none changes nothing.
        self.assertTrue(view.find("ZEBRAFISH", whole_words=True))
        self.assertEqual((view.page, view.selection_text), (5, "Zebrafish"))
        self.assertTrue(view.find("Zebrafish"), "round the document, to the only hit again")
        self.assertFalse(view.find("nowhere at all"))
        self.assertEqual(view.selection_text, "Zebrafish")
        self.assertTrue(view.clear_selection())
        self.assertEqual(view.selection_text, "")
        with self.assertRaises(folio.FolioError) as failed:
            view.page_text(6)
        self.assertEqual((failed.exception.name, failed.exception.hresult), ("Folio.Error.TextPageOutOfRange", 0x80070057))
        # The shown document and one opened without a view read the same text.
        self.assertEqual(view.document.page_text(2, (330, 80, 595, 150)), view.page_text(2, (330, 80, 595, 150)))
        doc = self.server.document(sampler)
        self.assertEqual([doc.page_text(page) for page in range(6)], [view.page_text(page) for page in range(6)])
        self.assertEqual(doc.page_text_boxes(2, (330, 80, 595, 150)), boxes)
        view.close()

    def test_the_views_signals_reach_their_callbacks(self):
        view = self.server.open(self.five, self.window)
        told = []
        handle = view.connect("PageChanged", lambda page, count: told.append((page, count)))
        context = clienttest.GLib.MainContext.default()

        def heard(expected):
            def dispatched():
                while context.iteration(False):
                    pass
                return expected in told

            return clienttest.wait_until(dispatched, 5)

        view.goto(3)
        self.assertTrue(heard((3, 5)), told)
        view.disconnect(handle)
        view.goto(1)
        view.page  # a round trip: the signal, had there been one, came before its answer
        while context.iteration(False):
            pass
        self.assertNotIn((1, 5), told)

    def test_a_shown_document_follows_each_edit_and_saves_over_its_file_without_a_reload(self):
        view = self.server.open(self.five, self.window, page=3)
        three = clienttest.fixture(self.folder, "three.pdf", pages=3, title="Three")
        told = []
        view.connect("DocumentChanged", lambda count: told.append(("changed", count)))
        view.connect("Reloaded", lambda count: told.append(("reloaded", count)))
        context = clienttest.GLib.MainContext.default()

        def dispatch():
            while context.iteration(False):
                pass

        document, other = view.document, self.server.document(three)
        self.assertTrue(document.insert_pages(0, other, 0, 3))
        self.assertEqual((view.page_count, view.page), (8, 6), "the page on show stays on show")
        self.assertTrue(document.delete_pages(0, 1))
        self.assertEqual((view.page_count, view.page), (6, 4))
        self.assertTrue(document.move_page(5, -1))
        self.assertEqual(view.page, 5)
        for call, name in ((lambda: document.delete_pages(2, 9), "Folio.Error.PageArgument"),
                           (lambda: document.delete_pages(0, 5), "Folio.Error.DeleteAllPages"),
                           (lambda: document.move_page(6, 0), "Folio.Error.PageArgument")):
            with self.subTest(name), self.assertRaises(folio.FolioError) as raised:
                call()
            self.assertEqual(raised.exception.name, name)
        self.assertEqual(view.page_count, 6, "a refused edit changes nothing")
        # What prints is what is on show, not the file as it was read.
        output = os.environ["FOLIO_TEST_PRINT_OUTPUT"]
        if os.path.exists(output):
            os.remove(output)
        self.assertTrue(view.print())

        def printed():
            try:
                with open(output, "rb") as f:
                    text = f.read()
            except OSError:
                return None
            return text if b"%%EOF" in text else None

        self.assertTrue(clienttest.wait_until(printed, 30), "no complete print output")
        self.assertIn(b"%%Pages: 6", printed())
        self.assertTrue(document.info("Title", "Édité ☃"))
        self.assertEqual(document.info("Title"), "Édité ☃")
        self.assertTrue(document.changed)
        self.assertTrue(document.save())
        self.assertFalse(document.changed)
        permanent = document.permanent_id
        self.assertRegex(permanent, "^[0-9A-F]{32}$")
        self.assertTrue(clienttest.wait_until(lambda: (dispatch(), ("changed", 8) in told)[1], 5), told)
        time.sleep(0.5)
        dispatch()
        self.assertNotIn("reloaded", [what for what, _ in told], "the view shows what it saved")
        self.assertEqual(view.page_count, 6)
        saved = self.server.document(self.five)
        self.assertEqual((saved.page_count, saved.info("Title")), (6, "Édité ☃"))
        self.assertEqual(saved.permanent_id, permanent)
        subprocess.run(["qpdf", "--check", self.five], check=True, stdout=subprocess.DEVNULL)

    def test_pages_are_cropped_and_rotated_and_keep_it_through_a_save(self):
        view = self.server.open(self.five, self.window)
        document = view.document
        page = document.page(1)
        self.assertEqual((page.number, page.size, page.rotation), (1, (595, 842), 0))
        self.assertTrue(page.rotate(90))
        self.assertEqual((page.rotation, page.size), (90, (842, 595)))
        self.assertTrue(document.crop(2, 4, 100, 200, 400, 500, pages="odd"))
        self.assertEqual([document.page(n).size for n in range(5)],
                         [(595, 842), (842, 595), (300, 300), (595, 842), (300, 300)])
        for call, name in ((lambda: page.rotate(45), "Folio.Error.BadRotation"),
                           (lambda: document.page(5), "Folio.Error.PageArgument"),
                           (lambda: document.crop(0, 0, 10, 10, 10, 20), "Folio.Error.BadCropBox"),
                           (lambda: document.crop(0, 0, 700, 900, 800, 1000), "Folio.Error.BadCropBox")):
            with self.subTest(name), self.assertRaises(folio.FolioError) as raised:
                call()
            self.assertEqual(raised.exception.name, name)
        self.assertTrue(document.save(full=True))
        saved = self.server.document(self.five)
        self.assertEqual([saved.page(n).size for n in range(5)], [(595, 842), (842, 595), (300, 300), (595, 842), (300, 300)])
        self.assertEqual(saved.page(1).rotation, 90)

    def test_a_new_document_takes_pages_of_two_and_is_saved(self):
        three = clienttest.fixture(self.folder, "three.pdf", pages=3, title="Three")
        merged = os.path.join(self.folder, "merged.pdf")
        first, second = self.server.document(self.five), self.server.document(three)
        document = self.server.new_document()
        self.assertEqual(document.page_count, 0)
        self.assertTrue(document.insert_pages(-1, first))
        self.assertTrue(document.insert_pages(4, second))
        self.assertEqual(document.page_count, 8)
        self.assertTrue(document.delete_pages(5, 7))
        self.assertTrue(document.delete_pages(0, 1))
        with self.assertRaises(folio.FolioError) as raised:
            document.save()
        self.assertEqual(raised.exception.name, "Folio.Error.SaveNoPath")
        self.assertTrue(document.save(merged))
        self.assertEqual(document.file_name, merged)
        self.assertEqual(self.server.document(merged).page_count, 3)

    def test_replaced_pages_keep_their_notes_only_when_asked(self):
        three = clienttest.fixture(self.folder, "three.pdf", pages=3, title="Three")
        for keep in (True, False):
            noted = _write_noted_pdf(os.path.join(self.folder, "noted.pdf"))
            document = self.server.document(noted)
            self.assertTrue(document.replace_pages(0, self.server.document(three), 1, 1, keep_notes=keep))
            self.assertTrue(document.save(full=True))
            self.assertEqual(_annotation_subtypes(noted, 0), ["/Text"] if keep else [])
            document.close()

    def test_paths_are_made_absolute_for_the_server(self):
        home = os.environ["HOME"]
        in_home = clienttest.fixture(home, "home.pdf", pages=2)
        cases = [
            ("relative to the current folder", "five pages.pdf", self.five),
            ("a file URI, escaped", "file://" + self.five.replace(" ", "%20"), self.five),
            ("a file URI on localhost", "file://localhost" + self.five.replace(" ", "%20"), self.five),
            ("the home folder", "~/home.pdf", in_home),
        ]
        previous = os.getcwd()
        os.chdir(self.folder)
        try:
            for what, given, opened in cases:
                with self.subTest(what):
                    view = self.server.open(given, self.window)
                    self.assertEqual(view.file_name, opened)
                    view.close()
        finally:
            os.chdir(previous)
        for refused in ("file://elsewhere/x.pdf", "file://%s%%00.txt" % self.five.replace(" ", "%20"), self.five + "\0.txt"):
            with self.subTest(refused=refused), self.assertRaises(ValueError):
                folio.absolute_path(refused)

    def test_failures_are_exceptions_with_code_name_and_description(self):
        missing = os.path.join(self.folder, "missing.pdf")
        english = 'Cannot open the file "%s": there is no such file.' % missing
        japanese = 'ファイル "%s" を開けません。ファイルが見つかりません。' % missing
        # The language is the C library's: the first of LC_ALL, LC_MESSAGES and LANG that is set
        # and not empty.
        cases = [
            ("a file that is not there", {"LANG": "C.UTF-8"}, missing, self.window, 0x80070002,
             "Folio.Error.FileNotFound", english),
            ("the same, in Japanese", {"LANG": "ja_JP.UTF-8"}, missing, self.window, 0x80070002,
             "Folio.Error.FileNotFound", japanese),
            ("LC_ALL before the others", {"LC_ALL": "ja_JP.UTF-8", "LC_MESSAGES": "C.UTF-8", "LANG": "C.UTF-8"},
             missing, self.window, 0x80070002, "Folio.Error.FileNotFound", japanese),
            ("LC_MESSAGES before LANG", {"LC_MESSAGES": "en_US.UTF-8", "LANG": "ja_JP.UTF-8"}, missing, self.window,
             0x80070002, "Folio.Error.FileNotFound", english),
            ("an empty LC_ALL is not set", {"LC_ALL": "", "LC_MESSAGES": "ja_JP.UTF-8", "LANG": "C.UTF-8"}, missing,
             self.window, 0x80070002, "Folio.Error.FileNotFound", japanese),
            ("a window id that names no window", {"LANG": "en_US.UTF-8"}, self.five, 0x7FFFFFF, 0x80070578,
             "Folio.Error.NotAWindow", "0x07FFFFFF is not a window"),
        ]
        saved = {name: os.environ.pop(name, None) for name in ("LC_ALL", "LC_MESSAGES", "LANG")}
        try:
            for what, told, path, window, hresult, name, says in cases:
                with self.subTest(what):
                    for variable in saved:
                        os.environ.pop(variable, None)
                    os.environ.update(told)
                    with self.assertRaises(folio.FolioError) as caught:
                        self.server.open(path, window)
                    error = caught.exception
                    self.assertEqual((error.hresult, error.name), (hresult, name))
                    self.assertIn(says, error.description)
        finally:
            for name, value in saved.items():
                os.environ.pop(name, None)
                if value is not None:
                    os.environ[name] = value
        self.assertEqual(clienttest.view_windows(), [])

    def test_what_the_module_is_handed_is_given_back(self):
        view = self.server.open(self.five, self.window)
        view.page
        settled = exported_objects()
        for _ in range(300):
            for other in self.server.views():
                other.page
        del other
        # Releases are not answered: a call on the same connection comes after them.
        view.page
        self.assertEqual(exported_objects(), settled)
        view.release()
        self.server.views()
        self.assertEqual(exported_objects(), 1, "only the application object is left")

    def test_a_second_server_object_drives_the_first_ones_view_but_does_not_close_it(self):
        view = self.server.open(self.five, self.window)
        with folio.Server(start=False) as other:
            [seen] = other.views()
            self.assertTrue(seen.goto(2))
        self.assertEqual(view.page, 2)
        self.assertTrue(view.is_open)


    def dispatch_until(self, condition, timeout=5):
        context = clienttest.GLib.MainContext.default()

        def dispatched():
            while context.iteration(False):
                pass
            return condition()

        return clienttest.wait_until(dispatched, timeout)

    def test_a_closed_view_says_so_in_the_callers_language(self):
        touches = [lambda v: v.page, lambda v: v.page_count, lambda v: v.title, lambda v: v.file_name,
                   lambda v: v.zoom_percent, lambda v: v.zoom_type, lambda v: v.goto(1), lambda v: v.next(),
                   lambda v: v.print(), lambda v: v.connect("PageChanged", print)]
        # Closed by this program, or given back while it stays open; in English and in Japanese.
        cases = [
            ("closed", "C.UTF-8", lambda view: view.close(), False, "The view is closed"),
            ("closed", "ja_JP.UTF-8", lambda view: view.close(), False, "ビューは閉じられています"),
            ("given back", "C.UTF-8", lambda view: view.release(), True, "has given its objects back"),
            ("given back", "ja_JP.UTF-8", lambda view: view.release(), True, "オブジェクトをサーバーに返しました"),
        ]
        saved = os.environ.get("LC_ALL")
        try:
            for what, lang, end, stays, says in cases:
                with self.subTest(what, lang=lang):
                    os.environ["LC_ALL"] = lang
                    view = self.server.open(self.five, self.window)
                    view.page, view.page_count  # the page view and document objects are held
                    end(view)
                    self.assertFalse(view.is_open)
                    for number, touch in enumerate(touches):
                        with self.subTest(number), self.assertRaises(folio.FolioError) as caught:
                            touch(view)
                        self.assertEqual((caught.exception.hresult, caught.exception.name),
                                         (0x80040205, "Folio.Error.NoDocument"))
                        self.assertIn(says, caught.exception.description)
                    view.close()  # does nothing now
                    self.assertEqual(len(self.server.views()), 1 if stays else 0)
                    for left in self.server.views():
                        left.close()
        finally:
            os.environ.pop("LC_ALL", None)
            if saved is not None:
                os.environ["LC_ALL"] = saved
        # A view that another client closed answers as the server does with nothing open.
        view = self.server.open(self.five, self.window)
        view.page, view.page_count
        with folio.Server(start=False) as other:
            other.views()[0].close()
        self.assertFalse(view.is_open)
        for touch, says in ((lambda v: v.page, "The view is closed"), (lambda v: v.page_count, "The view is closed"),
                            (lambda v: v.title, "No document is open")):
            with self.assertRaises(folio.FolioError) as caught:
                touch(view)
            self.assertEqual(caught.exception.hresult, 0x80040205)
            self.assertIn(says, caught.exception.description)
        self.assertFalse(view.goto(1), "the server declines to page a closed view")
        self.assertEqual(clienttest.view_windows(), [])

    def test_a_program_on_wayland_without_x_is_told_what_to_do(self):
        with self.assertRaises(TypeError) as caught:
            self.server.open(self.five, object())
        self.assertIn("GDK_BACKEND=x11", str(caught.exception))
        saved = {name: os.environ.get(name) for name in ("DISPLAY", "WAYLAND_DISPLAY", "LC_ALL")}
        try:
            os.environ.pop("DISPLAY")
            os.environ["WAYLAND_DISPLAY"] = "wayland-0"
            for lang, says in (("C.UTF-8", "through XWayland"), ("ja_JP.UTF-8", "XWayland を通して")):
                os.environ["LC_ALL"] = lang
                with self.subTest(lang), self.assertRaises(folio.FolioError) as caught:
                    self.server.open(self.five, self.window)
                self.assertEqual(caught.exception.name, "Folio.Error.NoDisplay")
                self.assertIn(says, caught.exception.description)
        finally:
            for name, value in saved.items():
                os.environ.pop(name, None)
                if value is not None:
                    os.environ[name] = value
        self.assertEqual(clienttest.view_windows(), [])

    def test_the_document_gone_reason_comes_when_the_document_is_closed_not_when_its_file_goes(self):
        copy = os.path.join(self.folder, "copy.pdf")
        with open(self.five, "rb") as source, open(copy, "wb") as target:
            target.write(source.read())
        view = self.server.open(copy, self.window)
        reasons = []
        view.connect("Closed", reasons.append)
        os.unlink(copy)
        self.assertEqual((view.page_count, view.title), (5, "Five"))
        self.assertFalse(self.dispatch_until(lambda: reasons, 1), "a removed file leaves the view on show")
        self.assertTrue(view.is_open)
        # Its document object's Close is what closes the document under the view.
        self.assertEqual(view._document().call("Close"), (-1,))
        self.assertTrue(self.dispatch_until(lambda: reasons), "Closed came")
        self.assertEqual(reasons, ["DocumentGone"])
        self.assertFalse(view.is_open)
        self.assertEqual(clienttest.view_windows(), [])

    def test_a_host_learns_that_the_server_has_gone(self):
        view = self.server.open(self.five, self.window)
        heard = []
        handle = self.server.connect_gone(lambda: heard.append("gone"))
        self.assertFalse(self.dispatch_until(lambda: heard, 0.3), "nothing while the server runs")
        bus = clienttest.session_bus()
        pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", clienttest.GLib.Variant("(s)", (self.server._peer,)), None,
                            Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(self.dispatch_until(lambda: heard), "told that the server went")
        self.assertTrue(clienttest.wait_until(lambda: clienttest.view_windows() == []), "its view vanished with it")
        late = []
        self.server.connect_gone(lambda: late.append("gone"))
        self.assertTrue(self.dispatch_until(lambda: late), "a late caller is told too")
        self.assertEqual((heard, late), (["gone"], ["gone"]), "once each")
        self.server.disconnect(handle)
        with self.assertRaises(folio.FolioError):
            view.goto(1)
        # Objects of the server that went are gone for good; a new Server starts a new one.
        gone, self.server = self.server, folio.Server()
        gone._disconnect()
        self.assertEqual(self.server.open(self.five, self.window).page_count, 5)


class Abandoned(unittest.TestCase):
    def test_a_program_that_never_closes_its_server_ends_cleanly_and_its_view_goes(self):
        clienttest.require_harness(self)
        document = clienttest.fixture(clienttest.scratch(), "two.pdf", pages=2)
        # A GTK host, whose exit once crashed while the module's connection was still open.
        program = (
            "import sys, gi\n"
            "gi.require_version('Gdk', '3.0'); gi.require_version('GdkX11', '3.0'); gi.require_version('Gtk', '3.0')\n"
            "from gi.repository import Gdk, GdkX11, GLib, Gtk\n"
            "import folio\n"
            "window = Gtk.Window(); area = Gtk.DrawingArea(); window.add(area); window.show_all()\n"
            "while Gtk.events_pending(): Gtk.main_iteration()\n"
            "native = area.get_window(); native.ensure_native(); Gdk.Display.get_default().sync()\n"
            "server = folio.Server(); view = server.open(sys.argv[1], native.get_xid()); view.next()\n"
            "GLib.timeout_add(200, Gtk.main_quit); Gtk.main()\n")
        ended = subprocess.run([sys.executable, "-c", program, document], timeout=60)
        self.assertEqual(ended.returncode, 0)
        self.assertTrue(clienttest.wait_until(lambda: clienttest.view_windows() == []), "its view closed")
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")


class Attach(unittest.TestCase):
    def test_attaching_without_a_server_fails_and_starts_none(self):
        clienttest.require_harness(self)
        self.assertFalse(clienttest.server_running())
        with self.assertRaises(folio.FolioError):
            folio.Server(start=False)
        self.assertFalse(clienttest.server_running())


if __name__ == "__main__":
    unittest.main()
