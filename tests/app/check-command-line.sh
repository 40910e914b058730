#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# The viewer's command line without an X display: --help and --version answer and exit 0, anything
# else that needs the window fails with a message that says why.
#
#   check-command-line.sh FOLIOVIEW VERSION
set -uo pipefail
viewer=$1
version=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# args | expected status | a line the output must hold
while IFS='|' read -r args status expected; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$viewer" $args 2>&1)
  code=$?
  [ "$code" -eq "$status" ] || fail "folioview $args: exit status $code, not $status: $out"
  grep -qxF -- "$expected" <<<"$out" || fail "folioview $args: no line '$expected' in: $out"
done <<EOF_CASES
--version|0|folioview $version
--help|0|Usage: folioview [FILE]
-h|0|Usage: folioview [FILE]
some.pdf --help|0|Usage: folioview [FILE]
some.pdf|1|$viewer: no X display: DISPLAY is not set. Start it inside an X session, or under a virtual one: Xvfb :99 & DISPLAY=:99 $viewer
EOF_CASES

# On a Wayland desktop without XWayland the message says what to turn on; a platform asked for on
# the command line changes nothing of that.
for args in "some.pdf" "-platform wayland some.pdf"; do
  out=$(env -u DISPLAY WAYLAND_DISPLAY=wayland-7 "$viewer" $args 2>&1)
  code=$?
  [ "$code" -eq 1 ] || fail "folioview $args under Wayland: exit status $code, not 1: $out"
  grep -qF -- "no X display: DISPLAY is not set. This is a Wayland session (WAYLAND_DISPLAY is wayland-7), and Folio runs on X there through XWayland" <<<"$out" ||
    fail "folioview $args under Wayland: no word of XWayland in: $out"
done

[ "$failures" -eq 0 ] || exit 1
echo "command line without a display: all checks passed"
