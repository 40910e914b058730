#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""A Tk program with a frame for a Folio view between two controls of its own, for the focus tests.

It prints, one line each, flushed: "window XID" (the frame to show the view in) once it is up,
then "after X Y" (the middle of its last control on the screen, once the window manager has placed
the window), "focus NAME" whenever one of its widgets takes the keyboard, and "shortcut" at Ctrl+O.
"""
import tkinter


def say(*words):
    print(*words, flush=True)


root = tkinter.Tk()
root.title("Folio Tk focus host")
root.geometry("420x400+0+0")
before = tkinter.Button(root, text="before", name="before")
before.pack(side="top")
frame = tkinter.Frame(root, width=400, height=300, background="#6b6b6b", name="view", takefocus=0)
frame.pack(side="top")
after = tkinter.Entry(root, name="after")
after.pack(side="top")
root.bind_all("<Control-o>", lambda event: say("shortcut"))
root.bind_all("<FocusIn>", lambda event: say("focus", str(event.widget).lstrip(".") or "root"))
# The frame's window must be on the X server before its id is handed out: update() sends it.
xid = frame.winfo_id()
root.update()
before.focus_force()
root.update()
say("window", xid)
root.after(500, lambda: say("after", after.winfo_rootx() + after.winfo_width() // 2,
                            after.winfo_rooty() + after.winfo_height() // 2))
root.mainloop()
