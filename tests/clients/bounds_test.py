# SPDX-License-Identifier: AGPL-3.0-or-later
"""The bound on what one client may have open is one process's, over all its bus connections, and
counts the opens still under way: a program cannot get past it by opening more connections or by
sending its opens without waiting for their answers. Another process is not touched by it."""
import os
import subprocess
import sys
import tkinter
import unittest

import clienttest
from gi.repository import Gio, GLib

AVDOC = ("Folio.Class.CLSID_72498821_3203_101B_B02E_04021C009402",
         "/Folio/Class/CLSID_72498821_3203_101B_B02E_04021C009402", "{9B4CD3E8-4981-101B-9CA8-9240CE2738AE}")
APP = ("Folio.Class.CLSID_85DE1C45_2C66_101B_B02E_04021C009402",
       "/Folio/Class/CLSID_85DE1C45_2C66_101B_B02E_04021C009402", "{9B4CD3E6-4981-101B-9CA8-9240CE2738AE}")
BOUND = 64


class Connection:
    """One bus connection of this process, as a client that opens documents."""

    def __init__(self):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.client = {"DISPLAY": os.environ["DISPLAY"], "LANG": "C.UTF-8"}

    def view(self):
        reply = self.bus.call_sync(AVDOC[0], AVDOC[1], "Folio.COM.ClassObject", "CreateInstance",
                                   GLib.Variant("(sa{ss})", (AVDOC[2], self.client)), None, Gio.DBusCallFlags.NONE,
                                   20000, None)
        return reply.unpack()[0]

    def open_arguments(self, path, window):
        return GLib.Variant("(siiiinninn)", (path, window, 0, 0, 0, 0, 1, 100, -1, -1))

    def open(self, view, path, window):
        """None when it opened, else the error's name."""
        try:
            self.bus.call_sync(self.owner(), view, "Folio.CFolioAVDoc", "OpenInWindowEx",
                               self.open_arguments(path, window), None, Gio.DBusCallFlags.NONE, 20000, None)
            return None
        except GLib.Error as e:
            return Gio.DBusError.get_remote_error(e)

    def owner(self):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", GLib.Variant("(s)", (AVDOC[0],)), None, Gio.DBusCallFlags.NONE,
                                  5000, None).unpack()[0]

    def exit(self):
        """Tells the server this client is done; a server that is ending already (another
        connection's Exit ended a server started by hand) has nothing more to hear."""
        try:
            app = self.bus.call_sync(APP[0], APP[1], "Folio.COM.ClassObject", "GetActiveObject",
                                     GLib.Variant("(a{ss})", (self.client,)), None, Gio.DBusCallFlags.NONE, 20000,
                                     None).unpack()[0]
            self.bus.call_sync(self.owner(), app, "Folio.CFolioApp", "Exit", None, None, Gio.DBusCallFlags.NONE,
                               20000, None)
        except GLib.Error as e:
            if Gio.DBusError.get_remote_error(e) != "Folio.COM.ServerEnding":
                raise
        finally:
            self.bus.close_sync(None)


class Bounds(unittest.TestCase):
    def setUp(self):
        clienttest.require_harness(self)
        self.folder = clienttest.scratch()
        self.two = clienttest.fixture(self.folder, "two.pdf", pages=2)
        self.tk = tkinter.Tk()
        self.tk.geometry("200x200+0+0")
        self.frame = tkinter.Frame(self.tk, width=200, height=200)
        self.frame.pack()
        self.tk.update()
        self.window = self.frame.winfo_id()
        self.connections = []

    def tearDown(self):
        for c in self.connections:
            c.exit()
        self.tk.destroy()
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")

    def connect(self):
        self.connections.append(Connection())
        return self.connections[-1]

    def test_one_process_is_bound_over_all_its_connections(self):
        first, second, third = self.connect(), self.connect(), self.connect()
        failures = []
        for i in range(BOUND + 3):
            c = (first, second, third)[i % 3]
            failures.append(c.open(c.view(), self.two, self.window))
        self.assertEqual(failures[:BOUND], [None] * BOUND)
        self.assertEqual(failures[BOUND:], ["Folio.Error.TooManyDocuments"] * 3)
        # Another process is not bound by this one's documents.
        other = subprocess.run([sys.executable, "-c", (
            "import bounds_test\n"
            "c = bounds_test.Connection()\n"
            "print(c.open(c.view(), %r, %d), flush=True)\n") % (self.two, self.window)],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                                              os.environ.get("PYTHONPATH", "")])))
        self.assertEqual(other.stdout.strip(), "None", other.stderr)

    def test_all_clients_together_stay_below_the_descriptor_limit_with_a_reserve(self):
        # A server of this test's own, started with a descriptor limit that leaves room for 70
        # documents (256 kept for its connections, 3 each); it keeps the last eighth (8) for
        # processes that have fewer than 4 open.
        server = subprocess.Popen(["prlimit", "--nofile=466:466", os.environ["FOLIO_SERVER"]])
        try:
            self.assertTrue(clienttest.wait_until(clienttest.server_running, 10), "the server came up")
            first, second = self.connect(), self.connect()
            answers = [first.open(first.view(), self.two, self.window) for _ in range(63)]
            self.assertEqual(answers[:62], [None] * 62)
            self.assertEqual(answers[62], "Folio.Error.ServerAtCapacity", "a process with documents left the reserve")
            # Other processes, with nothing open, share the reserve: four each, up to the ceiling.
            script = ("import bounds_test\n"
                      "c = bounds_test.Connection()\n"
                      "print(' '.join(str(c.open(c.view(), %r, %d)) for _ in range(5)), flush=True)\n") % (self.two, self.window)
            environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
                [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
            # Each holds its documents open while the next asks: they leave the bus only at the end.
            others, seen = [], []
            for _ in range(3):
                others.append(subprocess.Popen([sys.executable, "-c", script + "import sys; sys.stdin.read()\n"],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                               env=environment))
                seen.append(others[-1].stdout.readline().split())
            for other in others:
                other.stdin.close()
                other.stdout.close()
                other.wait(timeout=30)
            self.assertEqual(seen[0], ["None"] * 4 + ["Folio.Error.ServerAtCapacity"], seen)
            self.assertEqual(seen[1], ["None"] * 4 + ["Folio.Error.ServerAtCapacity"])
            self.assertEqual(seen[2], ["Folio.Error.ServerAtCapacity"] * 5, "past the ceiling")
            del second
        finally:
            connections, self.connections = self.connections, []
            for c in connections:
                c.exit()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()

    def test_opens_still_under_way_count(self):
        c = self.connect()
        views = [c.view() for _ in range(BOUND + 6)]
        owner = c.owner()
        answers = []
        loop = GLib.MainLoop()

        def answered(bus, result):
            try:
                bus.call_finish(result)
                answers.append(None)
            except GLib.Error as e:
                answers.append(Gio.DBusError.get_remote_error(e))
            if len(answers) == len(views):
                loop.quit()

        # Every open is sent before the first answer comes back.
        for view in views:
            c.bus.call(owner, view, "Folio.CFolioAVDoc", "OpenInWindowEx", c.open_arguments(self.two, self.window),
                       None, Gio.DBusCallFlags.NONE, 30000, None, answered)
        GLib.timeout_add_seconds(60, loop.quit)
        loop.run()
        self.assertEqual(len(answers), len(views))
        self.assertEqual(answers.count(None), BOUND, answers)
        self.assertEqual(answers.count("Folio.Error.TooManyDocuments"), 6, answers)


if __name__ == "__main__":
    unittest.main()
