#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Installs a build into an empty staging root and checks what the install writes: the layout under
# the prefix and nothing outside it (the viewer on PATH, the server in libexec/folio, which only the
# bus starts), launchers and service files that start the installed programs by their absolute
# paths, and a desktop entry and AppStream file that their validators accept.
#
#   check-install.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail

build=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
# A prefix that is not the one the build was configured with: the paths written into the files
# must follow the prefix given at install time.
prefix=/opt/folio-install-check
dest="$scratch/root"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
}
root="$dest$prefix"

# Everything is under the prefix: DESTDIR holds nothing else.
outside=$(find "$dest" -mindepth 1 \( -type f -o -type l \) ! -path "$root/*")
[ -z "$outside" ] || fail "files outside the prefix: $outside"

# Every file is one of the layout's, and each part of the layout is there.
while read -r file; do
  case ${file#"$root/"} in
    bin/folioview | bin/folio-remote | libexec/folio/folio-server) ;;
    share/dbus-1/interfaces/Folio.*.xml) ;;
    lib/python3.*/site-packages/folio.py) ;;
    share/applications/folioview.desktop) ;;
    share/metainfo/org.folio.folioview.metainfo.xml) ;;
    share/icons/hicolor/*/apps/folioview.png | share/icons/hicolor/scalable/apps/folioview.svg) ;;
    share/dbus-1/services/*.service) ;;
    share/man/man1/folioview.1.gz | share/man/man1/folio-server.1.gz | share/man/man1/folio-remote.1.gz) ;;
    *) fail "unexpected file in the install: ${file#"$root/"}" ;;
  esac
done < <(find "$root" -type f -o -type l)

for file in bin/folioview bin/folio-remote libexec/folio/folio-server; do
  [ -x "$root/$file" ] || fail "$file is missing or not executable"
done
[ -f "$root/share/applications/folioview.desktop" ] || fail "the desktop entry is missing"
[ -f "$root/share/metainfo/org.folio.folioview.metainfo.xml" ] || fail "the AppStream file is missing"
for size in 16x16 24x24 32x32 48x48 256x256; do
  [ -f "$root/share/icons/hicolor/$size/apps/folioview.png" ] || fail "the $size icon is missing"
done

# The service files start the installed server, by the path under the install-time prefix.
services=("$root"/share/dbus-1/services/*.service)
[ -f "${services[0]}" ] || fail "no D-Bus service files in share/dbus-1/services"
for service in "${services[@]}"; do
  [ -f "$service" ] || continue
  exec_line=$(grep '^Exec=' "$service" || true)
  [ "$exec_line" = "Exec=$prefix/libexec/folio/folio-server" ] ||
    fail "$(basename "$service"): '$exec_line' is not Exec=$prefix/libexec/folio/folio-server"
  name=$(sed -n 's/^Name=//p' "$service")
  [ "$(basename "$service" .service)" = "$name" ] ||
    fail "$(basename "$service"): the file is not named after its bus name '$name'"
done

# One interface description per interface of the server, each one a file that names it.
interfaces=("$root"/share/dbus-1/interfaces/*.xml)
[ ${#interfaces[@]} -eq 10 ] || fail "share/dbus-1/interfaces holds ${#interfaces[@]} files, not 10"
for file in "${interfaces[@]}"; do
  grep -q "<interface name=\"$(basename "$file" .xml)\">" "$file" || fail "$(basename "$file") does not describe its interface"
done

# The Python module imports without any path setting where each kind of install puts it: into
# ~/.local (what scripts/run does), the user's own site folder, and under /usr (the Debian
# package), Debian's folder for packaged modules.
python=$(command -v /usr/bin/python3 || command -v python3)
home="$scratch/home"
mkdir -p "$home"
HOME="$home" cmake --install "$build" --prefix "$home/.local" >"$scratch/install-home.log" 2>&1 ||
  fail "cmake --install into ~/.local failed"
(cd / && env -u PYTHONPATH HOME="$home" "$python" -c 'import folio, sys; sys.exit(0 if folio.__file__.startswith(sys.argv[1]) else 1)' "$home/.local/") ||
  fail "after an install into ~/.local, python3 does not import folio from there"
DESTDIR="$scratch/usr-root" cmake --install "$build" --prefix /usr >"$scratch/install-usr.log" 2>&1 ||
  fail "cmake --install with the prefix /usr failed"
[ -f "$scratch/usr-root/usr/lib/python3/dist-packages/folio.py" ] ||
  fail "an install under /usr does not put folio.py into lib/python3/dist-packages"
"$python" -c 'import sys; sys.exit(0 if "/usr/lib/python3/dist-packages" in sys.path else 1)' ||
  fail "python3 does not look into /usr/lib/python3/dist-packages"

desktop="$root/share/applications/folioview.desktop"
if [ -f "$desktop" ]; then
  exec_line=$(grep '^Exec=' "$desktop" || true)
  [ "$exec_line" = "Exec=$prefix/bin/folioview %f" ] ||
    fail "desktop entry: '$exec_line' is not Exec=$prefix/bin/folioview %f"
  # File managers offer the viewer for PDF documents, and it opens the one it is given.
  [ "$(grep '^MimeType=' "$desktop" || true)" = "MimeType=application/pdf;" ] ||
    fail "desktop entry: MimeType is not application/pdf"
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
fi

metainfo="$root/share/metainfo/org.folio.folioview.metainfo.xml"
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli rejects the AppStream file"
  # The release that the file names is the project's version, and the licence is the project's.
  grep -q "<project_license>AGPL-3.0-or-later</project_license>" "$metainfo" ||
    fail "the AppStream file does not name the licence AGPL-3.0-or-later"
  grep -q "<mediatype>application/pdf</mediatype>" "$metainfo" ||
    fail "the AppStream file does not say that the viewer opens PDF documents"
  grep -q "<release version=\"$FOLIO_VERSION\"" "$metainfo" ||
    fail "the AppStream file does not name version $FOLIO_VERSION"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the install is in $dest" >&2
  exit 1
fi
rm -rf "$scratch"
echo "install layout, desktop entry and AppStream file: all checks passed"
