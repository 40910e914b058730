# SPDX-License-Identifier: AGPL-3.0-or-later
"""A Wayland desktop: a headless weston of the test's own with XWayland, and the viewer and the GTK
example hosts run there as a user runs them; each shows the document through XWayland, pages it
and closes, and each says what to do where it cannot run."""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import clienttest

VIEWER = os.environ.get("FOLIO_VIEWER", "")
REMOTE = os.environ.get("FOLIO_REMOTE", "")
EXAMPLES = os.environ.get("FOLIO_EXAMPLES", "")


class WaylandDesktop(unittest.TestCase):
    def setUp(self):
        clienttest.require_harness(self)
        for program in ("weston", "Xwayland"):
            self.assertTrue(shutil.which(program), "%s is missing: scripts/packages/test.txt lists it" % program)
        self.assertFalse(clienttest.server_running())
        self.document = clienttest.fixture(clienttest.scratch(), "three.pdf", pages=3)
        self.runtime = tempfile.mkdtemp(dir=os.environ["FOLIO_TEST_TMPDIR"])
        os.chmod(self.runtime, 0o700)
        log = os.path.join(self.runtime, "weston.log")
        socket = "folio-test-%d" % os.getpid()
        # weston starts XWayland when the first X client connects, on a display number of its choice.
        self.weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=" + socket, "--xwayland",
                                        "--width=1024", "--height=768", "--idle-time=0", "--log=" + log],
                                       env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        listening = []

        def xwayland_display():
            with open(log, errors="replace") if os.path.exists(log) else open(os.devnull) as text:
                listening[:] = re.findall(r"xserver listening on display (:\d+)", text.read())
            return listening

        self.assertTrue(clienttest.wait_until(xwayland_display, 20), "weston did not offer XWayland")
        self.desktop = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=socket, DISPLAY=listening[0])
        self.desktop.pop("GDK_BACKEND", None)
        self.desktop.pop("QT_QPA_PLATFORM", None)

    def tearDown(self):
        self.weston.terminate()
        self.weston.wait(20)
        self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")

    def on_desktop(self, *command, check=True):
        done = subprocess.run(command, env=self.desktop, capture_output=True, text=True, timeout=30)
        if check:
            self.assertEqual(done.returncode, 0, "%s: %s" % (command, done.stderr))
        return done

    def view_windows(self):
        return self.on_desktop("xdotool", "search", "--class", "^Folio External Window$", check=False).stdout.split()

    def pages_through_the_server(self):
        """The view on show, paged from a shell: folio-remote, over the same session bus."""
        self.assertTrue(clienttest.wait_until(lambda: len(self.view_windows()) == 1, 20), "the view on XWayland")
        self.assertRegex(self.on_desktop(REMOTE, "list").stdout, r"^1\t1/3\t")
        self.on_desktop(REMOTE, "goto", "2")
        self.assertRegex(self.on_desktop(REMOTE, "list").stdout, r"^1\t2/3\t")

    def close(self, program, name):
        """Closes the program's window as the desktop's close button does (WM_DELETE_WINDOW)."""
        window = int(self.on_desktop("xdotool", "search", "--sync", "--name", name).stdout.split()[0])
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        for name in ("XFlush", "XCloseDisplay"):
            getattr(x11, name).argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.desktop["DISPLAY"].encode())
        self.assertTrue(display)
        # XClientMessageEvent: type, serial, send_event, display, window, message_type, format, data.
        event = (ctypes.c_ulong * 24)(33, 0, 1, 0, window, x11.XInternAtom(display, b"WM_PROTOCOLS", 0), 32,
                                      x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0), 0)
        x11.XSendEvent(display, window, 0, 0, event)
        x11.XFlush(display)
        x11.XCloseDisplay(display)
        self.assertEqual(program.wait(20), 0)
        self.assertEqual(self.view_windows(), [])

    def test_the_viewer_runs_through_xwayland_also_when_asked_for_wayland(self):
        viewer = subprocess.Popen([VIEWER, "-platform", "wayland", self.document], env=self.desktop,
                                  stderr=subprocess.PIPE, text=True)
        try:
            self.pages_through_the_server()
            self.close(viewer, "^Folio fixture$")
            self.assertIn("-platform wayland is not used", viewer.stderr.read())
        finally:
            if viewer.poll() is None:
                viewer.kill()
                viewer.wait()
            viewer.stderr.close()

    def test_the_gtk_hosts_say_how_to_run_on_wayland_and_run_through_xwayland(self):
        for script, title in (("gtk_host.py", "Folio GTK host"), ("gtk4_host.py", "Folio GTK 4 host")):
            with self.subTest(script):
                script = os.path.join(EXAMPLES, script)
                refused = self.on_desktop(sys.executable, script, self.document, check=False)
                self.assertEqual(refused.returncode, 1)
                self.assertIn("GDK_BACKEND=x11", refused.stderr)
                self.assertEqual(self.view_windows(), [])
                host = subprocess.Popen([sys.executable, script, self.document],
                                        env=dict(self.desktop, GDK_BACKEND="x11"))
                try:
                    self.pages_through_the_server()
                    self.close(host, "^%s$" % title)
                finally:
                    if host.poll() is None:
                        host.kill()
                        host.wait()
                self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 20), "the server ended")

if __name__ == "__main__":
    unittest.main()
