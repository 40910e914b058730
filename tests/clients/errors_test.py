# SPDX-License-Identifier: AGPL-3.0-or-later
"""Failures as any D-Bus library reads them: a GDBus client (Gio) that knows nothing of Folio gets
the description as the error's message and a name that says what failed, in the language that its
class call asked for."""
import os
import tkinter
import unittest

import clienttest
from gi.repository import Gio, GLib

APP = ("Folio.Class.CLSID_85DE1C45_2C66_101B_B02E_04021C009402", "/Folio/Class/CLSID_85DE1C45_2C66_101B_B02E_04021C009402",
       "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}")
AVDOC = ("Folio.Class.CLSID_72498821_3203_101B_B02E_04021C009402", "/Folio/Class/CLSID_72498821_3203_101B_B02E_04021C009402",
         "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}")


class PlainClient:
    """A client of one connection that sends what its class calls say and nothing else."""

    def __init__(self, client):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.client = client

    def call(self, name, path, interface, method, signature, args):
        body = GLib.Variant("(" + signature + ")", args) if signature else None
        reply = self.bus.call_sync(name, path, interface, method, body, None,
                                   Gio.DBusCallFlags.NONE, 20000, None)
        return reply.unpack()

    def create(self, cls, iid=None):
        return self.call(cls[0], cls[1], "Folio.COM.ClassObject", "CreateInstance", "sa{ss}",
                         (iid or cls[2], self.client))[0]

    def failure(self, *call):
        """The name and the message of the error that the call fails with."""
        try:
            self.call(*call)
        except GLib.Error as error:
            # GDBus puts the remote error's name in front of its message.
            name = Gio.DBusError.get_remote_error(error)
            return name, error.message.removeprefix("GDBus.Error:%s: " % name)
        raise AssertionError("the call did not fail")

    def close(self):
        # Exit lets go of this client's objects, so that the server ends with its last client.
        app = self.create(APP)
        self.call(APP[0], app, "Folio.CFolioApp", "Exit", "", ())
        self.bus.close_sync(None)


class Failures(unittest.TestCase):
    def setUp(self):
        clienttest.require_harness(self)
        self.folder = clienttest.scratch()
        self.five = clienttest.fixture(self.folder, "five.pdf", pages=5)
        self.tk = tkinter.Tk()
        self.frame = tkinter.Frame(self.tk, width=200, height=200)
        self.frame.pack()
        self.tk.update()
        display = {"DISPLAY": os.environ["DISPLAY"]}
        self.clients = []

        def client(**told):
            made = PlainClient({**display, **told})
            self.clients.append(made)
            return made

        self.client = client

    def tearDown(self):
        for made in self.clients:
            made.close()
        self.tk.destroy()
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")

    def open_call(self, client, path, window=None):
        view = client.create(AVDOC)
        return (AVDOC[0], view, "Folio.CFolioAVDoc", "OpenInWindowEx", "siiiinninn",
                (path, window or self.frame.winfo_id(), 0, 0, 0, 0, 1, 100, -1, -1))

    def test_the_message_is_the_description_and_the_name_says_what_failed(self):
        missing = os.path.join(self.folder, "missing.pdf")
        cases = [
            ("no language", {}, missing, "Folio.Error.FileNotFound",
             'Cannot open the file "%s": there is no such file.' % missing),
            ("English", {"LANG": "en_GB.UTF-8"}, missing, "Folio.Error.FileNotFound",
             'Cannot open the file "%s": there is no such file.' % missing),
            ("C", {"LANG": "C.UTF-8"}, self.five + "x", "Folio.Error.FileNotFound",
             'Cannot open the file "%sx": there is no such file.' % self.five),
            ("Japanese", {"LANG": "ja_JP.UTF-8"}, missing, "Folio.Error.FileNotFound",
             'ファイル "%s" を開けません。ファイルが見つかりません。' % missing),
            ("Japanese, bare", {"LANG": "ja"}, missing, "Folio.Error.FileNotFound",
             'ファイル "%s" を開けません。ファイルが見つかりません。' % missing),
            ("a relative path", {}, "five.pdf", "Folio.Error.RelativePath",
             'The path "five.pdf" is not absolute: the server does not know the caller\'s folder, so give the '
             'whole path, starting with /.'),
            ("a relative path, Japanese", {"LANG": "ja_JP.UTF-8"}, "./five.pdf", "Folio.Error.RelativePath",
             'パス "./five.pdf" は絶対パスではありません。サーバーは呼び出し元のフォルダーを知らないため、/ で始まる完全なパスを'
             '指定してください。'),
        ]
        for what, told, path, name, message in cases:
            with self.subTest(what):
                client = self.client(**told)
                self.assertEqual(client.failure(*self.open_call(client, path)), (name, message))
        # What does not fail is not refused: the same client opens the document by its whole path.
        client = self.client()
        call = self.open_call(client, self.five)
        self.assertEqual(client.call(*call), (-1,))

    def test_an_interface_id_that_is_not_the_classs_is_named(self):
        client = self.client()
        cases = [
            ("not an identifier", AVDOC, "{not-an-id}", "Folio.COM.InterfaceIdMalformed", '"{not-an-id}"'),
            ("another class's interface", AVDOC, APP[2], "Folio.Error.NoSuchInterface", APP[2]),
            ("an interface of no class", APP, "{00000000-1111-2222-3333-444444444444}", "Folio.Error.NoSuchInterface",
             "{00000000-1111-2222-3333-444444444444}"),
        ]
        for what, cls, iid, name, named in cases:
            with self.subTest(what):
                got, message = client.failure(cls[0], cls[1], "Folio.COM.ClassObject", "CreateInstance", "sa{ss}",
                                              (iid, client.client))
                self.assertEqual(got, name)
                self.assertIn(named, message)


if __name__ == "__main__":
    unittest.main()
