#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Checks that the Debian source package in debian/ follows the project, so that a change to one is
# not forgotten in the other: the newest changelog entry is of the version and release day that
# CMakeLists.txt gives (FOLIO_VERSION, FOLIO_RELEASE_DATE), and the Build-Depends are the packages
# of scripts/packages/build.txt, less those that every Debian build has (build-essential), plus
# the package build's own tools (debhelper-compat, dh-sequence-*).
#
#   check-debian-source.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

changelog="$source_dir/debian/changelog"
# The first line is "folio (VERSION) DISTRIBUTION; urgency=...", the entry's last line
# " -- NAME <ADDRESS>  DAY, DD MON YYYY HH:MM:SS +ZZZZ".
version=$(sed -n '1s/^folio (\([^)]*\)).*/\1/p' "$changelog")
[ "$version" = "$FOLIO_VERSION" ] ||
  fail "debian/changelog's newest entry is version '$version', but project() says $FOLIO_VERSION: add an entry"
stamp=$(sed -n '/^ -- /{s/^ -- .*>  //p;q}' "$changelog")
day=$(date -u -d "$stamp" +%F 2>/dev/null || echo "unreadable date '$stamp'")
[ "$day" = "$FOLIO_RELEASE_DATE" ] ||
  fail "debian/changelog's newest entry is dated $day, but FOLIO_RELEASE_DATE is $FOLIO_RELEASE_DATE"

# The names in build.txt (comments and blank lines left out) and in the Build-Depends field.
wanted=$(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$source_dir/scripts/packages/build.txt" |
  grep -vx -e g++ -e gcc -e make -e libc6-dev -e dpkg-dev | sort -u)
declared=$(awk '/^Build-Depends:/ {on = 1; sub(/^Build-Depends:/, "")} on && /^[^ ]/ && !/^Build-Depends:/ {on = 0}
  on {print}' "$source_dir/debian/control" | tr ',' '\n' | sed 's/[[:space:]]//g; s/(.*//; s/|.*//; /^$/d' |
  grep -vx -e debhelper-compat -e 'dh-sequence-.*' | sort -u)
missing=$(comm -23 <(echo "$wanted") <(echo "$declared"))
extra=$(comm -13 <(echo "$wanted") <(echo "$declared"))
[ -z "$missing" ] || fail "debian/control's Build-Depends lacks what build.txt lists: $(echo $missing)"
[ -z "$extra" ] || fail "debian/control's Build-Depends has what build.txt does not list: $(echo $extra)"
grep -q '^Build-Depends:.*debhelper-compat (= 13)' "$source_dir/debian/control" ||
  fail "debian/control does not build with debhelper-compat (= 13)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of debian/ failed" >&2
  exit 1
fi
echo "debian/: version, date and build dependencies follow the project"
