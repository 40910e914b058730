# SPDX-License-Identifier: AGPL-3.0-or-later
"""What the Python module folio is handed: paths of every kind Python has, integers that the bus's
wire types cannot hold, values that are no integers, and a server that has gone before close()."""
import os
import pathlib
import signal
import unittest

import clienttest
import folio


class Arguments(clienttest.DocumentInAWindow):
    def test_a_path_may_be_text_bytes_or_path_like(self):
        for path in (self.five, os.fsencode(self.five), pathlib.Path(self.five), pathlib.PurePosixPath(self.five)):
            with self.subTest(type(path).__name__):
                view = self.server.open(path, self.window)
                self.assertEqual((view.page_count, view.file_name), (5, self.five))
                view.close()
        self.assertEqual(folio.absolute_path(os.fsencode(self.five)), self.five)

    def test_what_the_bus_cannot_carry_is_refused_before_it_is_sent(self):
        # A file whose name is not UTF-8: the bus's strings are, so it cannot be named to the server.
        latin = os.path.join(os.fsencode(self.folder), b"caf\xe9.pdf")
        os.link(self.five, latin)
        cases = [
            ("a name that is not UTF-8, as bytes", lambda: self.server.open(latin, self.window)),
            ("the same name decoded", lambda: self.server.open(os.fsdecode(latin), self.window)),
            ("a lone surrogate", lambda: self.server.open(self.folder + "/\udc80.pdf", self.window)),
            ("a page beyond 32 bits", lambda: self.server.open(self.five, self.window, page=2**31)),
            ("a percentage beyond 16 bits", lambda: self.server.open(self.five, self.window, percent=2**15)),
            ("a window id beyond 32 bits", lambda: self.server.open(self.five, 2**32)),
            ("a negative window id", lambda: self.server.open(self.five, -1)),
        ]
        for what, call in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    call()
        self.assertEqual(self.server.views(), [], "nothing was opened")

        view = self.server.open(self.five, self.window)
        for what, call in [("goto", lambda: view.goto(2**31)), ("goto below", lambda: view.goto(-2**31 - 1)),
                           ("zoom", lambda: view.zoom(folio.ACTUAL_SIZE, 70000)),
                           ("print", lambda: view.print(0, 2**40))]:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    call()
        self.assertEqual(view.page, 0)

    def test_what_is_no_integer_is_a_type_error(self):
        view = self.server.open(self.five, self.window)
        for what, call in [("goto(1.5)", lambda: view.goto(1.5)), ("goto('2')", lambda: view.goto("2")),
                           ("goto(None)", lambda: view.goto(None)), ("zoom", lambda: view.zoom(folio.ACTUAL_SIZE, 150.0)),
                           ("print", lambda: view.print(0.0)),
                           ("open's page", lambda: self.server.open(self.five, self.window, page=1.0)),
                           ("open's window", lambda: self.server.open(self.five, str(self.window)))]:
            with self.subTest(what):
                with self.assertRaises(TypeError):
                    call()
        self.assertEqual(view.page, 0, "goto(1.5) went nowhere")
        self.assertEqual(len(self.server.views()), 1)

    def test_close_after_the_server_has_gone_is_quiet(self):
        view = self.server.open(self.five, self.window)
        # The server on this test's own bus, by its process id as the bus knows it.
        pid = clienttest.session_bus().call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            clienttest.GLib.Variant("(s)", (clienttest.APP_CLASS_NAME,)), None, clienttest.Gio.DBusCallFlags.NONE,
            5000, None).unpack()[0]
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running()))
        del view
        self.server.close()
        self.server.close()


if __name__ == "__main__":
    unittest.main()
