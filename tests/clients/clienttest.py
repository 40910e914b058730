# SPDX-License-Identifier: AGPL-3.0-or-later
"""What the Python tests of the server's outside clients share: fixtures, the bus, the screen."""
import os
import subprocess
import tempfile
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

MAKE_FIXTURE = os.environ.get("FOLIO_MAKE_FIXTURE", "")
APP_CLASS_NAME = "Folio.Class.CLSID_85DE1C45_2C66_101B_B02E_04021C009402"


def require_harness(case):
    if not os.environ.get("FOLIO_TEST_TMPDIR") or not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("needs the private test environment: run scripts/test or scripts/with-harness")


class DocumentInAWindow(unittest.TestCase):
    """A test with a five-page document, a Tk window of its own to show it in, and a module
    Server; the server must have ended once the test has closed it."""

    def setUp(self):
        import tkinter

        import folio

        require_harness(self)
        self.folder = scratch()
        self.five = fixture(self.folder, "five pages.pdf", pages=5, title="Five")
        self.tk = tkinter.Tk()
        self.tk.geometry("300x400+0+0")
        self.frame = tkinter.Frame(self.tk, width=300, height=400)
        self.frame.pack()
        self.tk.update()
        self.window = self.frame.winfo_id()
        self.server = folio.Server()

    def tearDown(self):
        self.server.close()
        self.tk.destroy()
        self.assertTrue(wait_until(lambda: not server_running()), "the server ended")


def scratch():
    """A folder of the test's own, readable by the printing system."""
    folder = tempfile.mkdtemp(dir=os.environ.get("FOLIO_TEST_TMPDIR"))
    os.chmod(folder, 0o755)
    return folder


def fixture(folder, name, pages=5, title="Folio fixture", kind="pdf"):
    path = os.path.join(folder, name)
    subprocess.run([MAKE_FIXTURE, "--pages", str(pages), "--title", title, "--kind", kind, path], check=True)
    os.chmod(path, 0o644)
    return path


def wait_until(condition, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def server_running():
    answer = session_bus().call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", GLib.Variant("(s)", (APP_CLASS_NAME,)), None,
                                     Gio.DBusCallFlags.NONE, 5000, None)
    return answer.unpack()[0]


def page_mark(page):
    """The colour of the block that names a fixture page (tests/fixtures/README.md)."""
    k = (page * 37) % 64
    level = lambda i: 40 + 60 * (i % 4)  # noqa: E731
    return (level(k), level(k // 4), level(k // 16))


def screen_colours(x, y, width, height):
    """How many pixels of each colour the screen shows in the rectangle, by (r, g, b)."""
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    counts = {}
    for row in range(pixbuf.get_height()):
        line = data[row * stride:row * stride + pixbuf.get_width() * channels]
        for i in range(0, len(line), channels):
            colour = (line[i], line[i + 1], line[i + 2])
            counts[colour] = counts.get(colour, 0) + 1
    return counts


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


def view_windows():
    """The server's view windows anywhere on the display."""
    found = subprocess.run(["xdotool", "search", "--class", "^Folio External Window$"], capture_output=True, text=True)
    return found.stdout.split()


def window_area(window):
    """Where a window is on the screen, as (left, top, width, height): xwininfo's absolute
    position, which under a reparenting window manager xdotool's geometry does not give."""
    info = subprocess.run(["xwininfo", "-id", str(window)], check=True, capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in info.splitlines() if ":" in line and "xwininfo" not in line)
    return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
