# SPDX-License-Identifier: AGPL-3.0-or-later
"""A shell's session with plain gdbus call and busctl, one connection per command, as
doc/automation.md shows it: the client dictionary's KEEP leaves what the calls make to the server
until its document closes or its window goes."""
import os
import re
import subprocess
import tkinter
import unittest

import clienttest
import folio

AVDOC_CLASS = "CLSID_72498821_3203_101B_B02E_04021C009402"
AVDOC_IID = "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}"
APP_CLASS = "CLSID_85DE1C45_2C66_101B_B02E_04021C009402"


def gdbus(destination, path, method, *arguments, check=True):
    done = subprocess.run(["gdbus", "call", "--session", "--dest", destination, "--object-path", path,
                           "--method", method, "--", *arguments], capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise AssertionError("gdbus %s: %s" % (method, done.stderr))
    return done


def busctl(destination, path, interface, method, *arguments):
    done = subprocess.run(["busctl", "--user", "call", destination, path, interface, method, *arguments],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("busctl %s: %s" % (method, done.stderr))
    return done.stdout


def quoted(answer):
    """The one quoted value of an answer: gdbus's (objectpath '/…',) or busctl's o "/…"."""
    return re.search(r"""['"]([^'"]*)['"]""", answer).group(1)


class Shell(unittest.TestCase):
    def setUp(self):
        clienttest.require_harness(self)
        self.assertFalse(clienttest.server_running())
        self.folder = clienttest.scratch()
        self.five = clienttest.fixture(self.folder, "five.pdf", pages=5)
        self.tk = tkinter.Tk()
        self.tk.geometry("300x400+0+0")
        self.frame = tkinter.Frame(self.tk, width=300, height=400)
        self.frame.pack()
        self.tk.update()
        self.window = self.frame.winfo_id()

    def tearDown(self):
        self.tk.destroy()
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")

    def keep(self, lang="C.UTF-8"):
        return "{'KEEP': '1', 'DISPLAY': '%s', 'LANG': '%s'}" % (os.environ["DISPLAY"], lang)

    def open_in_window(self):
        """The session's first commands: a kept document view, the server's name, the open."""
        avdoc = quoted(gdbus("Folio.Class." + AVDOC_CLASS, "/Folio/Class/" + AVDOC_CLASS,
                             "Folio.COM.ClassObject.CreateInstance", AVDOC_IID, self.keep()).stdout)
        server = quoted(gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                              "Folio.Class." + AVDOC_CLASS).stdout)
        opened = gdbus(server, avdoc, "Folio.CFolioAVDoc.OpenInWindowEx", self.five, str(self.window),
                       "0", "0", "0", "0", "1", "100", "-1", "-1").stdout
        self.assertEqual(opened.strip(), "(int16 -1,)")
        return server, avdoc

    def shows(self, page):
        left, top, width, height = clienttest.window_area(self.window)
        return clienttest.screen_colours(left, top, width, height).get(clienttest.page_mark(page), 0) > 100

    def test_a_shell_opens_pages_and_closes_a_document_one_command_at_a_time(self):
        server, avdoc = self.open_in_window()
        self.tk.update()
        self.assertTrue(clienttest.wait_until(lambda: self.shows(1), 20), "page 1 in the window")
        pageview = quoted(busctl(server, avdoc, "Folio.CFolioAVDoc", "GetAVPageView"))
        self.assertEqual(busctl(server, pageview, "Folio.CFolioAVPageView", "GoTo_", "i", "2").strip(), "n -1")
        self.assertEqual(gdbus(server, pageview, "Folio.CFolioAVPageView.GetPageNum").stdout.strip(), "(2,)")
        self.assertTrue(clienttest.wait_until(lambda: self.shows(3)), "page 3 in the window")
        # Failures of kept objects' calls come in the language that the kept class call said.
        avdoc_ja = quoted(gdbus("Folio.Class." + AVDOC_CLASS, "/Folio/Class/" + AVDOC_CLASS,
                                "Folio.COM.ClassObject.CreateInstance", AVDOC_IID, self.keep("ja_JP.UTF-8")).stdout)
        missing = gdbus(server, avdoc_ja, "Folio.CFolioAVDoc.OpenInWindowEx", self.folder + "/missing.pdf",
                        str(self.window), "0", "0", "0", "0", "1", "100", "-1", "-1", check=False)
        self.assertIn("Folio.Error.FileNotFound", missing.stderr)
        self.assertIn("ファイルが見つかりません", missing.stderr)

        self.assertEqual(gdbus(server, avdoc, "Folio.CFolioAVDoc.Close", "1").stdout.strip(), "(int16 -1,)")
        self.assertEqual(clienttest.view_windows(), [])
        for gone in (avdoc, pageview):
            answer = gdbus(server, gone, "Folio.COM.Unknown.QueryInterface", AVDOC_IID, check=False)
            self.assertIn("UnknownObject", answer.stderr, "a closed document's kept objects have gone")

    def test_a_shell_pages_the_view_on_show_and_its_objects_go_with_the_hosts_window(self):
        server, avdoc = self.open_in_window()
        app = quoted(gdbus("Folio.Class." + APP_CLASS, "/Folio/Class/" + APP_CLASS,
                           "Folio.COM.ClassObject.GetActiveObject", self.keep()).stdout)
        shown = quoted(gdbus(server, app, "Folio.CFolioApp.GetActiveDoc").stdout)
        self.assertEqual(shown, avdoc)
        pageview = quoted(gdbus(server, shown, "Folio.CFolioAVDoc.GetAVPageView").stdout)
        gdbus(server, pageview, "Folio.CFolioAVPageView.GoTo_", "4")
        # Another client keeps the server running meanwhile, as a viewer would.
        with folio.Server(start=False) as other:
            self.assertEqual([(v.file_name, v.page) for v in other.views()], [(self.five, 4)])
            self.frame.destroy()
            self.tk.update()
            self.assertTrue(clienttest.wait_until(lambda: other.views() == []), "the view closed with its host")
            for gone in (pageview, shown):
                answer = gdbus(server, gone, "Folio.COM.Unknown.QueryInterface", AVDOC_IID, check=False)
                self.assertIn("UnknownObject", answer.stderr, "a closed view's kept objects have gone")
            self.assertIn("(true,)", gdbus(server, app, "Folio.COM.Unknown.QueryInterface",
                                           "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}").stdout, "the kept application stays")
        self.assertEqual(clienttest.view_windows(), [])

if __name__ == "__main__":
    unittest.main()
