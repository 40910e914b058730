# SPDX-License-Identifier: AGPL-3.0-or-later
"""The example hosts in examples/, run as a user runs them on the private display: each shows the
document in its frame, pages on its button, ends on its shortcut pressed right after a click into
the view and, closed, leaves no view and no server behind."""
import os
import subprocess
import sys
import unittest

import clienttest

EXAMPLES = os.environ.get("FOLIO_EXAMPLES", "")
BUTTON_WIDTH, BUTTON_HEIGHT = 90, 30
NEXT = 2  # the third button: Open, Previous, Next, Fit width


class ExampleHosts(unittest.TestCase):
    def setUp(self):
        clienttest.require_harness(self)
        self.assertFalse(clienttest.server_running())
        self.document = clienttest.fixture(clienttest.scratch(), "three.pdf", pages=3)

    def run_host(self, script, title):
        host = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script), self.document])
        try:
            window = clienttest.xdotool("search", "--sync", "--onlyvisible", "--name", "^%s$" % title).split()[0]
            left, top, width, height = clienttest.window_area(window)

            # The frame below the button row shows the first page, drawn by the server.
            def shows(page):
                colours = clienttest.screen_colours(left, top + BUTTON_HEIGHT, width, height - BUTTON_HEIGHT)
                return colours.get(clienttest.page_mark(page), 0) > 100

            self.assertTrue(clienttest.wait_until(lambda: shows(1), 20), "page 1 in the frame")
            self.assertEqual(len(clienttest.view_windows()), 1)

            # Without --sync, which would wait for a motion that never comes when the pointer is there
            # already; the X server takes the synthetic motion before the click all the same.
            clienttest.xdotool("mousemove", str(left + NEXT * BUTTON_WIDTH + BUTTON_WIDTH // 2),
                               str(top + BUTTON_HEIGHT // 2), "click", "1")
            self.assertTrue(clienttest.wait_until(lambda: shows(2) and not shows(1)), "page 2 after Next")

            # A click into the view gives it the keyboard; the host's shortcut still works at the
            # first press after it, with the pointer over the view.
            clienttest.xdotool("windowactivate", "--sync", window)
            clienttest.xdotool("mousemove", str(left + width // 2), str(top + (height + BUTTON_HEIGHT) // 2), "click", "1")
            clienttest.xdotool("key", "--clearmodifiers", "ctrl+q")
            self.assertEqual(host.wait(20), 0)
            host = None
            self.assertEqual(clienttest.view_windows(), [])
            self.assertTrue(clienttest.wait_until(lambda: not clienttest.server_running(), 3), "the server ended at once")
        finally:
            if host is not None:
                host.kill()
                host.wait()
                # The server closes the view of a client that left, and ends once it is idle.
                clienttest.wait_until(lambda: not clienttest.server_running(), 15)

    def test_tk_host(self):
        self.run_host("tk_host.py", "Folio Tk host")

    def test_gtk_host(self):
        self.run_host("gtk_host.py", "Folio GTK host")

    def test_gtk4_host(self):
        self.run_host("gtk4_host.py", "Folio GTK 4 host")


if __name__ == "__main__":
    unittest.main()
