#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Tries the viewer installed under /usr as a user would: starts /usr/bin/folioview, opens a
# document with its Open button and the file dialog, and checks that the session bus started
# /usr/libexec/folio/folio-server for it and that the window shows the document; then closes the
# window and checks that both programs end. Run by scripts/package-deb inside scripts/with-harness (a display
# with a window manager) under dbus-run-session (a bus of the system's session configuration).
set -euo pipefail

viewer=/usr/bin/folioview
server=/usr/libexec/folio/folio-server
scratch=$(mktemp -d)
viewer_pid=""
cleanup() {
  [ -z "$viewer_pid" ] || kill "$viewer_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "try-installed-viewer: $*" >&2; exit 1; }
# Polls "$@" every 100 ms for at most $1 seconds.
wait_for() {
  local seconds=$1 i; shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A small document of two pages, made by MuPDF's own tool.
printf '%%%%MediaBox 0 0 300 200\n0 0 1 rg 50 50 200 100 re f\n' >"$scratch/page.txt"
mutool create -o "$scratch/check.pdf" "$scratch/page.txt" "$scratch/page.txt"

"$viewer" >"$scratch/viewer.log" 2>&1 &
viewer_pid=$!
window=""
find_window() { window=$(xdotool search --onlyvisible --pid "$viewer_pid" --name '^Form1$' | head -n1); [ -n "$window" ]; }
wait_for 20 find_window || fail "the viewer's window did not appear"

# Button1 (Open) sits at (14, 16) in the 109-pixel button column on the right of the 792-pixel
# client area.
xdotool mousemove --window "$window" 734 28 click 1
dialog=""
find_dialog() {
  dialog=$(xdotool getactivewindow)
  [ -n "$dialog" ] && [ "$dialog" != "$window" ]
}
wait_for 10 find_dialog || fail "the file dialog did not come up"
xdotool windowactivate --sync "$dialog" key --clearmodifiers ctrl+a type --delay 2 "$scratch/check.pdf"
xdotool key Return

# The open is done when the window's caption is the document's title, not the form's name.
caption_changed() { [ "$(xdotool getwindowname "$window")" != "Form1" ]; }
wait_for 20 caption_changed || { cat "$scratch/viewer.log" >&2; fail "the document did not open"; }
echo "try-installed-viewer: the viewer shows '$(xdotool getwindowname "$window")'"

# The server that shows it is the installed one, started by the bus.
owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.ListNames | grep -o '"Folio\.Class\.[^"]*"' | head -n1 | tr -d '"')
[ -n "$owner" ] || fail "no Folio class is registered on the bus"
server_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID "string:$owner" | awk '/uint32/ {print $2}')
[ "$(readlink "/proc/$server_pid/exe")" = "$server" ] ||
  fail "the bus name $owner belongs to $(readlink "/proc/$server_pid/exe"), not $server"
echo "try-installed-viewer: $owner is served by $server (pid $server_pid), started by the bus"

# Closing the window ends the viewer, which tells the server to exit.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
wait_for 10 sh -c "! kill -0 $viewer_pid" || fail "the viewer did not end when its window was closed"
wait "$viewer_pid" || fail "the viewer ended with status $?"
viewer_pid=""
wait_for 15 sh -c "! kill -0 $server_pid" || fail "the server did not end after the viewer"
echo "try-installed-viewer: the viewer and the server ended"
