#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# What scripts/run --uninstall takes out of a prefix: every file that the install wrote (the
# programs, the desktop entry and the D-Bus service files written at install time included) and
# the folders that leaves empty, but nothing else that lives in the prefix.
#
#   check-user-uninstall.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail

build=$1
scratch=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/lib/user-install.sh
. "$root/scripts/lib/user-install.sh"
rm -rf "$scratch"
prefix="$scratch/home/.local"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Files of other programs in the same folders, before and after the install.
others=(bin/other-tool share/applications/other.desktop share/dbus-1/services/org.other.service
        share/icons/hicolor/48x48/apps/other.png share/man/man1/other.1.gz)
for file in "${others[@]}"; do mkdir -p "$(dirname "$prefix/$file")"; echo other >"$prefix/$file"; done

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; exit 1; }
user_install_record "$build" "$prefix"
list=$(user_install_list "$prefix")
for file in bin/folioview share/applications/folioview.desktop; do
  grep -qxF "$prefix/$file" "$list" || fail "the list of installed files does not name $file"
done
grep -q "^$prefix/share/dbus-1/services/.*\.service$" "$list" || fail "the list names no D-Bus service file"
# Installed twice, the list still names every file once.
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1
user_install_record "$build" "$prefix"
[ -z "$(sort "$list" | uniq -d)" ] || fail "the list names a file twice"

# The module imported once, as README shows, so that Python writes its compiled cache beside it (an
# environment that sets PYTHONDONTWRITEBYTECODE would hide that).
module=$(grep '/folio\.py$' "$list" | head -n 1)
[ -n "$module" ] || fail "the list names no Python module folio.py"
if [ -n "$module" ]; then
  # The system's Python, which has the GObject bindings that the module needs.
  python=$(command -v /usr/bin/python3 || command -v python3)
  env -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$(dirname "$module")" "$python" -c 'import folio' ||
    fail "the installed module does not import"
  compgen -G "$(dirname "$module")/__pycache__/folio.*.pyc" >/dev/null ||
    fail "importing the module wrote no compiled cache, so its removal is not tried"
fi

# Taken out by scripts/run --uninstall, with the prefix named as a person may name it (a trailing
# "/"), and no session bus to tell.
FOLIO_PREFIX="$prefix/" DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" "$root/scripts/run" --uninstall \
  >"$scratch/remove.log" 2>&1 || fail "the removal failed: $(cat "$scratch/remove.log")"
left=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
expected=$(printf '%s\n' "${others[@]}" | sort)
[ "$left" = "$expected" ] || fail "after the removal the prefix holds: $left"
# No empty folder of ours is left behind; the other programs' folders stay.
empty=$(find "$prefix" -mindepth 1 -type d -empty)
[ -z "$empty" ] || fail "empty folders left: $empty"
user_install_remove "$prefix" 2>/dev/null && fail "a second removal found something to remove"

[ "$failures" -eq 0 ] || exit 1
rm -rf "$scratch"
echo "user install and its removal: all checks passed"
